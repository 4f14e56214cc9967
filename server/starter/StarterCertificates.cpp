// The certificate check at start-up: which of the certificate's names (its subject and its
// alternative names, else the administrator's custom domain name) resolves to an address of
// this machine, so that the service is announced under a name that clients will trust.
// Every step only logs what it finds; none of its failures keeps the daemon from serving.
#include <algorithm>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "net/CSSLConnection.h"
#include "net/NetAddresses.h"
#include "net/NetErrors.h"
#include "runtime/CLogFile.h"
#include "starter/Starter.h"

namespace {

bool SameIgnoringASCIICase(const std::string& a, const std::string& b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string Starter::CheckCertificateNames() {
  CLogFile* log = GetLog();
  std::string subject;
  std::string issuer;
  std::vector<std::string> alternativeNames;
  bool loaded = false;
  if (!mSettings.TLSCertificateData.empty() && !mSettings.TLSPrivateKeyData.empty()) {
    try {
      CSSLConnection probe;
      probe.UseCertificateAndPrivateKeyData(mSettings.TLSCertificateData.c_str(),
                                            mSettings.TLSPrivateKeyData.c_str(),
                                            mSettings.TLSPrivateKeyPassphrase.c_str(), &subject,
                                            &alternativeNames, &issuer, nullptr, nullptr, nullptr);
      loaded = true;
    } catch (...) {
      // A pair that does not load, for whatever reason, only leaves no names to check; the
      // daemon serves all the same. The passphrase is a secret: only its length may reach
      // the log.
      std::string header;
      CSSLConnection::GetPEMHeader(mSettings.TLSPrivateKeyData, header);
      const std::string context =
          "exception when loading certificate:\n" + mSettings.TLSCertificateData +
          "\nprivate key header:\n" + header +
          "\npassphrase length: " + std::to_string(mSettings.TLSPrivateKeyPassphrase.size());
      LogException(CurrentHierarchicalException(), context.c_str());
      subject.clear();
      issuer.clear();
      alternativeNames.clear();
    }
  }
  if (loaded && SameIgnoringASCIICase(subject, issuer)) {
    log->Log("*** Note: the certificate is a self-signed certificate.\n");
  }
  if (subject.find('.') == std::string::npos || subject.find(' ') != std::string::npos) {
    subject.clear();
  }
  std::vector<std::string> names = alternativeNames;
  if (!subject.empty() && std::find(names.begin(), names.end(), subject) == names.end()) {
    names.insert(names.begin(), subject);
  }

  std::vector<std::string> addresses;
  try {
    addresses = KsMachineIPAddresses();
  } catch (...) {
    // Without the addresses no name matches; whatever the failure, it is logged only.
    LogException(CurrentHierarchicalException(),
                 "### exception when examining server\xE2\x80\x99s IP addresses");
  }
  log->Log("*** Examining the certificate's Common Name and Alternative Subject Names:\n");

  auto unresolved = [](const HierarchicalException& failure) {
    return failure.FirstIs(net_error::kClass, net_error::kNotResolved);
  };

  std::string chosen;
  for (const std::string& name : names) {
    std::string address;
    try {
      address = KsResolveHostToAddress(name);
    } catch (...) {
      // A name that cannot be resolved, for whatever reason, is only not chosen.
      const HierarchicalException failure = CurrentHierarchicalException();
      if (unresolved(failure)) {
        log->Log(
            "***    The certificate's CN / SAN name \"%s\" can't be resoved to an IP "
            "address\n",
            name.c_str());
      } else {
        const std::string context =
            "### exception when resolving the certificate's CN / SAN "
            "name \"" +
            name + "\" to an IP address";
        LogException(failure, context.c_str());
      }
      continue;
    }
    log->Log(
        "***    The name \"%s\" is resolved to \"%s\"\n***    comparing with "
        "localhost's %d addresses:\n",
        name.c_str(), address.c_str(), int(addresses.size()));
    for (const std::string& own : addresses) {
      log->Log("***       %s\n", own.c_str());
      if (own == address) {
        chosen = name;
        break;
      }
    }
    if (!chosen.empty()) break;
  }

  if (chosen.empty()) {
    const std::string& custom = mSettings.TLSCustomDomainName;
    if (!custom.empty()) {
      chosen = custom;
      std::string address;
      try {
        address = KsResolveHostToAddress(custom);
      } catch (...) {
        // The custom name is used all the same; why it did not resolve is logged.
        const HierarchicalException failure = CurrentHierarchicalException();
        if (unresolved(failure)) {
          log->Log("*** The custom name \"%s\" can't be resoved to an IP address\n",
                   custom.c_str());
        } else {
          const std::string context =
              "### exception when resolving the custom name \"" + custom + "\" to an IP address";
          LogException(failure, context.c_str());
        }
      }
      log->Log(
          "*** No certificate name matches localhost for sure; using custom name \"%s\", "
          "which is resolved to \"%s\".\n",
          custom.c_str(), address.c_str());
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
        log->Log(
            "###### WARNING ######\n### Custom name \"%s\" does not match localhosts's "
            "address (this may be OK if you are using port forwarding).\n",
            custom.c_str());
      }
    } else {
      log->Log(
          "###### WARNING ######\n### The certificate Common Name and Subject Alternative "
          "Names are not resolved to any of this machine's IP addresses.\n### Kestrun "
          "Clients that discover this server automatically (Bonjour) won't trust this "
          "certificate.\n");
    }
  }
  if (!chosen.empty()) {
    log->Log("*** Registering Kestrun Server to Bonjour using the name \"%s\".\n", chosen.c_str());
  }
  return chosen;
}
