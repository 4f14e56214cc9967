#include "foundation/StarterSettingsText.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "crypto/CCertificateServices.h"

namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string Hex32(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(uint32_t(value)));
  return text;
}

const char* Flag(bool value) { return value ? "true" : "false"; }

const char* Secret(const std::string& value) { return value.empty() ? "(empty)" : "(set)"; }

std::string UtcText(long seconds) {
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds{seconds}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> clock{time - day};
  char text[64];  // room for what the compiler cannot bound
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), long(clock.hours().count()),
                long(clock.minutes().count()), long(clock.seconds().count()));
  return text;
}

std::string Certificate(const std::string& pem) {
  if (pem.empty()) return "(empty)";
  KsCertificateReport report;
  try {
    CCertificateServices::DescribeCertificatePEM(pem, report);
  } catch (const HierarchicalException&) {
    return "unreadable certificate (set)";
  }
  return "subject " + Quoted(report.subject) + ", issuer " + Quoted(report.issuer) + ", expires " +
         UtcText(report.expiry) + " (set)";
}

std::string List(const std::vector<int32_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

class Lines {
 public:
  explicit Lines(std::string& out) : mOut(out) {}
  void Indent(bool indent) { mIndent = indent; }
  void Add(const char* field, const std::string& value) {
    mOut += mIndent ? "  " : "";
    mOut += field;
    mOut += ": ";
    mOut += value;
    mOut += '\n';
  }
  void Add(const char* field, const char* value) { Add(field, std::string(value)); }
  void Add(const char* field, int64_t value) { Add(field, std::to_string(value)); }
  void Heading(const std::string& text) { mOut += text + ":\n"; }

 private:
  std::string& mOut;
  bool mIndent = false;
};

}  // namespace

std::string DescribeStarterSettings(const StarterSettings& s) {
  std::string out;
  Lines lines(out);
  lines.Add("StarterPath", Quoted(s.StarterPath));
  lines.Add("KestrunFolder", Quoted(s.KestrunFolder));
  lines.Add("Name", Quoted(s.Name));
  lines.Add("LastUserUID", s.LastUserUID);
  lines.Add("Users", int64_t(s.Users.size()));
  lines.Add("AllowPasswordChange", Flag(s.AllowPasswordChange));
  lines.Add("Sources", int64_t(s.Sources.size()));
  lines.Add("StarterPID", s.StarterPID);
  lines.Add("StarterPIDBootTime", s.StarterPIDBootTime);
  lines.Add("StarterPIDLastTime", s.StarterPIDLastTime);
  lines.Add("DaemonMode", Flag(s.DaemonMode));
  lines.Add("DisableLaunchAtStartup", Flag(s.DisableLaunchAtStartup));
  lines.Add("StarterPortRangeFirst", s.StarterPortRangeFirst);
  lines.Add("StarterPortRangeLast", s.StarterPortRangeLast);
  lines.Add("StarterCurrentPort", s.StarterCurrentPort);
  lines.Add("IndexerPortRangeFirst", s.IndexerPortRangeFirst);
  lines.Add("IndexerPortRangeLast", s.IndexerPortRangeLast);
  lines.Add("ErrorCode", s.ErrorCode);
  lines.Add("HighestSrcID", s.HighestSrcID);
  lines.Add("StarterID", Hex32(s.StarterID));
  lines.Add("TLSCertificateDescription", Quoted(s.TLSCertificateDescription));
  lines.Add("TLSCertificateData", Certificate(s.TLSCertificateData));
  lines.Add("TLSPrivateKeyData", Secret(s.TLSPrivateKeyData));
  lines.Add("TLSPrivateKeyPassphrase", Secret(s.TLSPrivateKeyPassphrase));
  lines.Add("TLSCustomDomainName", Quoted(s.TLSCustomDomainName));
  lines.Add("TLSAvailable", Flag(s.TLSAvailable));
  lines.Add("TLSUnusable", Flag(s.TLSUnusable));

  for (size_t i = 0; i < s.Users.size(); ++i) {
    const StarterSettings::User& user = s.Users[i];
    lines.Heading("User " + std::to_string(i + 1));
    lines.Indent(true);
    lines.Add("UID", user.UID);
    lines.Add("Name", Quoted(user.Name));
    lines.Add("PasswordHash", Secret(user.PasswordHash));
    lines.Add("PasswordHashSHA3_512", Secret(user.PasswordHashSHA3_512));
    lines.Add("Admin", Flag(user.Admin));
    lines.Add("RemoteAdmin", Flag(user.RemoteAdmin));
    lines.Indent(false);
  }
  for (size_t i = 0; i < s.Sources.size(); ++i) {
    const StarterSettings::Source& source = s.Sources[i];
    lines.Heading("Source " + std::to_string(i + 1));
    lines.Indent(true);
    lines.Add("ID", Hex32(source.ID));
    lines.Add("Kind", source.Kind);
    lines.Add("Name", Quoted(source.Name));
    lines.Add("Host", Quoted(source.Host));
    lines.Add("Port", source.Port);
    lines.Add("Path", Quoted(source.Path));
    lines.Add("UserUIDs", List(source.UserUIDs));
    lines.Add("AnonymousLogin", Flag(source.AnonymousLogin));
    lines.Add("AnonymousPasswordHash", Secret(source.AnonymousPasswordHash));
    lines.Add("AnonymousPasswordHashSHA3_512", Secret(source.AnonymousPasswordHashSHA3_512));
    lines.Add("AllowRemoteConnection", Flag(source.AllowRemoteConnection));
    lines.Add("SharedRoot", Quoted(source.SharedRoot));
    lines.Add("SharedVolumeName", Quoted(source.SharedVolumeName));
    lines.Add("SharedVolumeURL", Quoted(source.SharedVolumeURL));
    lines.Add("RunInBackground", Flag(source.RunInBackground));
    lines.Add("ScheduledUpdate", Flag(source.ScheduledUpdate));
    lines.Add("ScheduledDay", source.ScheduledDay);
    lines.Add("ScheduledHour", source.ScheduledHour);
    lines.Add("ScheduledMinute", source.ScheduledMinute);
    lines.Add("NextScheduledUpdate", source.NextScheduledUpdate);
    lines.Add("EncryptionPassword", Secret(source.EncryptionPassword));
    lines.Indent(false);
  }
  return out;
}
