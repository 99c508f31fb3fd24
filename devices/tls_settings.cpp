// The site's TLS settings: key files and the sections of linkSvc.ini.
#include "tls_settings.h"

#include "common/data_tree.h"
#include "common/durable_file.h"
#include "common/file_helpers.h"
#include "common/ini_file.h"
#include "common/text.h"

namespace {

// The cap passed to readWholeFile for each of the two PEM files the site reads as its identity.
constexpr int64_t kMaxPemFile = 64 * 1024;  // a key or a certificate is a few hundred bytes

// Opens a DurableFile, restricts it to mode 0600, writes the data and commits it. A failure at any
// of these steps puts "path: error text" into errorText and returns false, with the text of the
// step that failed.
bool writePrivate(const std::string& path, const std::string& data, std::string& errorText) {
    DurableFile f(path);
    std::string e;
    if (f.open(e)) {
        // The key is the site's identity: no other account, not even the group, reads it. The
        // mode is set before a byte is written.
        f.setMode(0600);
        if (f.write(data, e) && f.commit(e)) return true;
    }
    errorText = path + ": " + e;
    return false;
}

}  // namespace

std::string tlsKeyFile() { return joinPath(programDir(), "tlsKey.pem"); }
std::string tlsCertFile() { return joinPath(programDir(), "tlsCert.pem"); }

bool loadTlsIdentity(plTlsIdentity& identity, std::string& errorText) {
    // Each pair holds a path and the identity field it fills, so both files go through the same
    // read. The key is read first, and the first file that cannot be read stops the loop and is
    // named in errorText.
    for (const auto& [path, text] : {std::pair{tlsKeyFile(), &identity.keyPem}, std::pair{tlsCertFile(), &identity.certPem}}) {
        if (!readWholeFile(path, *text, kMaxPemFile)) {
            errorText = "не читается файл " + path;
            return false;
        }
    }
    return true;
}

// The && stops at the first failure, so a key that cannot be written leaves the certificate
// untouched, and errorText names the file that failed.
bool saveTlsIdentity(const plTlsIdentity& identity, std::string& errorText) {
    // The certificate goes last: a site with a certificate has the key that goes with it.
    return writePrivate(tlsKeyFile(), identity.keyPem, errorText) &&
           writePrivate(tlsCertFile(), identity.certPem, errorText);
}

std::string o_tlsSettings::pinOf(const std::string& objectName) const {
    // Names are lower-cased with lowerCase1251 both when stored by readTlsPins and when looked up,
    // so the case of the ini key does not matter.
    const auto it = pins.find(lowerCase1251(objectName));
    return it == pins.end() ? std::string() : it->second;
}

// Scans every object's pin, so the answer says only that some object has this fingerprint, not
// which one.
bool o_tlsSettings::pinned(const std::string& fingerprint) const {
    for (const auto& [name, fp] : pins)
        if (fp == fingerprint) return true;
    return false;
}

int o_tlsSettings::portOf(const std::string& objectName, int plainPort) const {
    const auto it = ports.find(lowerCase1251(objectName));
    // Example: with no entry in [tls ports] and a plain port of 14459, the object is called with
    // TLS at 14460.
    return it != ports.end() ? it->second : plainPort + 1;
}

void readTlsPins(const std::string& iniPath, o_tlsSettings& s, std::vector<std::string>* warnings) {
    // Both maps are emptied first, so an ini file that fails to load leaves no pins and no ports
    // at all rather than the earlier ones.
    s.pins.clear();
    s.ports.clear();
    IniFile ini(iniPath.empty() ? programIniPath() : iniPath);
    std::string err;
    if (!ini.load(&err)) {
        if (warnings) warnings->push_back(err);
        return;
    }
    for (const std::string& name : ini.sectionKeys(kTlsKeysSection)) {
        std::string value, fp;
        ini.readValue(kTlsKeysSection, name, value);
        // Only values that plTlsParseFingerprint accepts are kept, and they are stored in its
        // parsed form fp, which is what pinOf and pinned compare against.
        if (plTlsParseFingerprint(value, fp))
            s.pins[lowerCase1251(name)] = fp;
        else if (warnings)
            warnings->push_back("[" + std::string(kTlsKeysSection) + "] " + name + ": не отпечаток ключа: " + value);
    }
    for (const std::string& name : ini.sectionKeys(kTlsPortsSection)) {
        std::string value;
        int32_t port = 0;
        ini.readValue(kTlsPortsSection, name, value);
        // The value is trimmed and must parse as a number in 1..65535; anything else is skipped,
        // with a warning when the caller collects them.
        if (parseInt32(trimBlanks(value), port) && port >= 1 && port <= 65535)
            s.ports[lowerCase1251(name)] = port;
        else if (warnings)
            warnings->push_back("[" + std::string(kTlsPortsSection) + "] " + name + ": не номер порта: " + value);
    }
}

o_tlsSettings readTlsSettings(const std::string& iniPath, int plainPort, std::string& errorText,
                              std::vector<std::string>* warnings) {
    errorText.clear();
    o_tlsSettings s;
    const int32_t port = iniReadInt(iniPath, kTlsSection, "port", false, 0);
    // Example: port missing or 0 with plain port 14459 gives 14460; with no positive plain port it
    // stays 0.
    s.port = port >= 1 && port <= 65535 ? port : plainPort > 0 ? plainPort + 1 : 0;
    s.plain = iniReadBool(iniPath, kTlsSection, "plain", true);
    readTlsPins(iniPath, s, warnings);
    // Only when both files are absent is this the no-TLS case with an empty errorText; a single
    // file present sends loadTlsIdentity to fail on the other one.
    if (!fileExists(tlsKeyFile()) && !fileExists(tlsCertFile())) return s;
    plTlsIdentity identity;
    // The context is set only when both files load and the context is created; otherwise it stays
    // null and errorText holds the reason.
    if (loadTlsIdentity(identity, errorText)) s.context = pl_tlsContext::create(identity, errorText);
    return s;
}
