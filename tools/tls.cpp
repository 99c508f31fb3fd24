// siteCtl tls: the site's key for encrypted links and the keys pinned for remote objects.
#include <ostream>

#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "common/ini_file.h"
#include "devices/tls_settings.h"
#include "model/transport_objects.h"
#include "siteCtl.h"

namespace {

// Usage text goes to out with exit 0 when help is asked for, and to err with exit 2 when the
// arguments don't fit.
void tlsUsage(std::ostream& out) {
    out << "usage: siteCtl tls init [--force]\n"
           "       siteCtl tls show\n"
           "       siteCtl tls trust NAME FINGERPRINT\n"
           "       siteCtl tls forget NAME\n"
           "\n"
           "init    makes the site's key pair and certificate (tlsKey.pem, tlsCert.pem in the\n"
           "        program folder, mode 0600) and prints the key's fingerprint; a site that has a\n"
           "        key keeps it unless --force is given (every site that pinned the old key then\n"
           "        refuses this one until it pins the new fingerprint)\n"
           "show    prints the site's fingerprint and the keys pinned for remote objects\n"
           "trust   pins the key with this fingerprint for the transport object NAME: links with\n"
           "        NAME are then encrypted, and only that key is taken as NAME\n"
           "forget  unpins NAME's key: links with NAME go in clear again\n"
           "\n"
           "The fingerprint is 64 hex digits (groups and separators \":\", \"-\" or blanks are\n"
           "allowed). The settings are in sections [tls], [tls keys] and [tls ports] of linkSvc.ini;\n"
           "the service takes pins as they change, a new key of its own at the reconfiguration\n"
           "signal that init gives.\n";
}

// The path is rebuilt from programDir() on every call; show, trust and forget each load this file
// themselves.
std::string serviceIni() { return joinPath(programDir(), "linkSvc.ini"); }

// The site's own fingerprint; empty (with the reason in err) when the site has no usable key.
std::string ownFingerprint(std::ostream& err) {
    // The fingerprint is taken from a TLS context built from the loaded key and certificate, so a
    // pair that loads but can't form a context also yields an empty result.
    plTlsIdentity id;
    std::string e;
    // The "no key yet" hint is given only when both files are missing; if just one exists, the
    // load below fails and its own reason is reported instead.
    if (!fileExists(tlsKeyFile()) && !fileExists(tlsCertFile())) {
        err << "siteCtl tls: this site has no key yet: run siteCtl tls init\n";
        return {};
    }
    std::string fp;
    if (loadTlsIdentity(id, e)) {
        if (auto ctx = pl_tlsContext::create(id, e)) fp = ctx->fingerprint();
    }
    // e holds the message of whichever step failed, loadTlsIdentity or pl_tlsContext::create.
    if (fp.empty()) err << "siteCtl tls: " << e << "\n";
    return fp;
}

int tlsInit(bool force, std::ostream& out, std::ostream& err) {
    // Either file alone counts as an existing key, so a half-written pair still needs --force.
    const bool exists = fileExists(tlsKeyFile()) || fileExists(tlsCertFile());
    if (exists && !force) {
        std::string shown;
        {
            plTlsIdentity id;
            std::string e;
            if (loadTlsIdentity(id, e)) shown = plTlsCertFingerprint(id.certPem, e);
        }
        err << "siteCtl tls init: this site already has a key"
            << (shown.empty() ? std::string() : " (" + shown + ")")
            << "; a new one cuts the links of every site that pinned it. Give --force to replace it.\n";
        return 1;
    }
    o_trobList list;
    // "site" is used when the transport list doesn't load or has no own name; the name goes into
    // the certificate and into the trust line printed below.
    std::string name = "site";
    if (list.loadAll(true) && !list.ownName().empty()) name = list.ownName();
    plTlsIdentity id;
    std::string e;
    // The short-circuit means the identity is saved only if it was made; e carries the message of
    // whichever call failed.
    if (!plTlsMakeIdentity(name, id, e) || !saveTlsIdentity(id, e)) {
        err << "siteCtl tls init: " << e << "\n";
        return 1;
    }
    const std::string fp = plTlsCertFingerprint(id.certPem, e);
    // A running service reads the key files again at the reconfiguration.
    signalReconfigure();
    out << (exists ? "replaced the key of " : "made the key of ") << name << "\n";
    out << "fingerprint " << fp << "\n";
    out << "give it to the other sites: siteCtl tls trust " << name << " " << fp << "\n";
    return 0;
}

int tlsShow(std::ostream& out, std::ostream& err) {
    const std::string fp = ownFingerprint(err);
    if (fp.empty()) return 1;
    out << "fingerprint " << fp << "\n";
    IniFile ini(serviceIni());
    std::string e;
    if (!ini.load(&e)) {
        err << "siteCtl tls show: " << e << "\n";
        return 1;
    }
    // Names and values come from two calls and are paired by position; the loop stops at the
    // shorter list so a size mismatch can't index past either.
    const auto names = ini.sectionKeys(kTlsKeysSection);
    const auto values = ini.sectionValues(kTlsKeysSection);
    if (names.empty()) out << "no keys pinned\n";
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) out << "pinned  " << names[i] << "  " << values[i] << "\n";
    return 0;
}

int tlsTrust(const std::string& key, const std::string& text, std::ostream& out, std::ostream& err) {
    std::string fp;
    // A malformed fingerprint exits with 2, like a usage error, while missing sites or objects
    // exit with 1.
    if (!plTlsParseFingerprint(text, fp)) {
        err << "siteCtl tls trust: \"" << text << "\" is not a fingerprint (64 hex digits)\n";
        return 2;
    }
    o_trobList list;
    if (!list.loadAll(true)) {
        err << "siteCtl tls trust: no site in " << trRootDir() << "\n";
        return 1;
    }
    // The lookup ignores case, and the pin is written under obj->name as stored, so typing "north"
    // for an object "North" writes the key North.
    const int i = list.indexOfNameCI(key);
    o_TrobLocal* obj = i >= 0 ? list.at(i) : nullptr;
    if (!obj) {
        err << "siteCtl tls trust: no transport object \"" << key << "\" (add it first: siteCtl object add)\n";
        return 1;
    }
    // The site's own object can't be pinned, since its key is the one init makes.
    if (obj->isOwn) {
        err << "siteCtl tls trust: \"" << obj->name << "\" is this site\n";
        return 1;
    }
    IniFile ini(serviceIni());
    std::string e;
    // Load, write and save run in order and stop at the first failure; if that failure left e
    // empty, the message falls back to the file path.
    if (!ini.load(&e) || !ini.writeValue(kTlsKeysSection, obj->name, fp) || !ini.save(&e)) {
        err << "siteCtl tls trust: " << (e.empty() ? "cannot write " + ini.path() : e) << "\n";
        return 1;
    }
    out << "pinned " << obj->name << " " << fp << "\n";
    return 0;
}

int tlsForget(const std::string& key, std::ostream& out, std::ostream& err) {
    IniFile ini(serviceIni());
    std::string e;
    if (!ini.load(&e)) {
        err << "siteCtl tls forget: " << e << "\n";
        return 1;
    }
    // NAME is looked up only in the ini file, not in the transport list, so a pin can be removed
    // even after its object is gone.
    if (!ini.hasKey(kTlsKeysSection, key)) {
        err << "siteCtl tls forget: no key is pinned for \"" << key << "\"\n";
        return 1;
    }
    if (!ini.deleteKey(kTlsKeysSection, key) || !ini.save(&e)) {
        err << "siteCtl tls forget: " << (e.empty() ? "cannot write " + ini.path() : e) << "\n";
        return 1;
    }
    out << "unpinned " << key << "\n";
    return 0;
}

}  // namespace

int cmdTls(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        tlsUsage(err);
        return 2;
    }
    // A help flag anywhere wins, so "tls trust -h x" prints usage and exits 0 instead of pinning.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            tlsUsage(out);
            return 0;
        }
    }
    const std::string& what = args[0];
    // The only second argument init accepts is --force, so force is simply whether there are two
    // arguments.
    if (what == "init" && (args.size() == 1 || (args.size() == 2 && args[1] == "--force")))
        return tlsInit(args.size() == 2, out, err);
    if (what == "show" && args.size() == 1) return tlsShow(out, err);
    if (what == "trust" && args.size() == 3) return tlsTrust(args[1], args[2], out, err);
    if (what == "forget" && args.size() == 2) return tlsForget(args[1], out, err);
    // A known subcommand with the wrong number of arguments also ends here, with exit 2.
    err << "siteCtl tls: unexpected arguments\n";
    tlsUsage(err);
    return 2;
}
