// The site's TLS settings for the TCP links: its key files, the listening port for TLS, whether
// the plain port stays open, and the keys pinned for remote objects.
//
// Files of the program folder (both mode 0600, written by "siteCtl tls init"):
//   tlsKey.pem   the site's private key
//   tlsCert.pem  its self-signed certificate
// linkSvc.ini:
//   [tls]        "port"   the TLS port; 0 or missing: the plain port + 1
//                "plain"  yes: the plain port keeps listening beside the TLS port
//   [tls keys]   NAME=FINGERPRINT  the key pinned for the object NAME ("siteCtl tls trust")
//   [tls ports]  NAME=PORT         the TLS port of the object NAME when it is not the port of
//                                  its address + 1
// A site without its key files has no TLS at all: it neither listens for TLS nor calls with it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/tls.h"

inline constexpr const char* kTlsSection = "tls";
inline constexpr const char* kTlsKeysSection = "tls keys";
inline constexpr const char* kTlsPortsSection = "tls ports";

std::string tlsKeyFile();
std::string tlsCertFile();
// Both files there: the identity. False with errorText when a file is missing or unreadable.
bool loadTlsIdentity(plTlsIdentity& identity, std::string& errorText);
// Writes both files durably with mode 0600.
bool saveTlsIdentity(const plTlsIdentity& identity, std::string& errorText);

struct o_tlsSettings {
    std::shared_ptr<pl_tlsContext> context;  // null: the site has no key (no TLS)
    int port = 0;                            // listening port for TLS
    bool plain = true;                       // the plain port listens too
    std::map<std::string, std::string> pins; // lower-cased object name -> fingerprint
    std::map<std::string, int> ports;        // lower-cased object name -> TLS port

    bool enabled() const { return context != nullptr; }
    // The key pinned for the object (normalized), empty when none.
    std::string pinOf(const std::string& objectName) const;
    // Whether any object has this key pinned.
    bool pinned(const std::string& fingerprint) const;
    // The port to call the object at with TLS: its own setting, else plainPort + 1.
    int portOf(const std::string& objectName, int plainPort) const;
};

// Reads the settings of linkSvc.ini (iniPath) and the key files. plainPort is the plain
// listening port (the TLS port defaults to it + 1). A site without key files gives settings
// without a context and no error; unreadable keys give an error text (and no context); a pin
// whose fingerprint cannot be read is skipped with a line in warnings.
o_tlsSettings readTlsSettings(const std::string& iniPath, int plainPort, std::string& errorText,
                              std::vector<std::string>* warnings = nullptr);
// Re-reads only the pins and ports (they change while the service runs).
void readTlsPins(const std::string& iniPath, o_tlsSettings& settings, std::vector<std::string>* warnings = nullptr);
