// Sessions with the public-key directory over the LDAP client library
// (LDAPv3): the server settings, the writers' stored login, anonymous and
// writer binds, and the few operations the system performs. Every read and
// every write opens its own session and closes it when it ends.
#pragma once

#include <ldap.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"
#include "pki/directory.h"
#include "pki/directory_entry.h"

namespace guard::directory {

inline constexpr const char* kAddressSetting = "PELORINE_LDAP_SERVER_ADDRESS";
inline constexpr const char* kPortSetting = "PELORINE_LDAP_SERVER_PORT";
inline constexpr const char* kSuffixSetting = "PELORINE_LDAP_SUFFIX";
inline constexpr const char* kStartTlsSetting = "PELORINE_LDAP_STARTTLS";

// Seconds a connection, a bind or a search may take.
inline constexpr int kTimeLimitSeconds = 10;

// What a directory operation ends with when its thread's stop flag is set.
inline const int kDirectoryStopped = SystemError(ECANCELED);

// While a scope lives, the calling thread's binds and searches wait for the
// server's answer in short steps and end at once, abandoned, with
// kDirectoryStopped as soon as `stop` is set; so does a directory refresh,
// between two users. The key server stops its refresh so when it ends.
class StopScope {
 public:
  explicit StopScope(const std::atomic<bool>& stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};
// True when the calling thread's stop flag is set.
bool StopAsked();
// What the writers return when the server cannot be reached.
inline constexpr int kWriterOpenFailure = -1;

// The configured server: 0; 1099 when both settings are "NONE" (any case)
// or both are unset: the system runs without a directory; 1102 when only
// one of them is set. `address` points at the setting's value.
int GetLDAPAddressAndPort(const char** address, int* port, long* reasonCode);
// The users' container: "dc=PLRPublicKey," + PELORINE_LDAP_SUFFIX; 1102
// when the suffix is unset.
int ContainerDN(std::string& container);
// The entry name of `name`: "cn=" + the name escaped by RFC 4514 +
// ",dc=PLRPublicKey," + PELORINE_LDAP_SUFFIX; 1102 when the suffix is unset.
int FormatDN(std::string_view name, std::string& distinguishedName);
// True when PELORINE_LDAP_STARTTLS is YES (any case).
bool StartTlsWanted();

// The directory login of the writers from the control record of the
// user-key database into buffers of 48 and 20 bytes: 0, 1537 when there is
// no control record (or one that is not what its key says), or the
// database's failure.
int GetLDAPUserAndPassword(char* ldapId, char* ldapPassword);

// Writes "\nThe following LDAP error occurred during <s>\n(<text>)\n" to
// standard error.
void report_ldap_error(const char* s, int err);

struct SessionCloser {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using Session = std::unique_ptr<LDAP, SessionCloser>;

// The most an answer of the directory may hold: one entry per search, and
// no message longer than a key entry with the largest certificate taken,
// hexadecimal, and room for the rest. Past either the answer is refused
// (1170) before it is read whole.
inline constexpr int kMaxEntriesPerSearch = 1;
inline constexpr ber_len_t kMaxMessageBytes = 2 * (1 << 20) + (1 << 20);

// A session to the server (LDAPv3, time limits, no referrals followed);
// nothing is sent yet. 0, or 1087 when the address makes no URI.
int OpenSession(const char* address, int port, Session& session);
// True for results that mean the server could not be reached at all.
bool Unreachable(int ldapCode);

// The steps of a connection, in order; the one that failed.
enum class BindStep { kConnect, kStartTls, kTls, kCredentials, kBind };
// Opens a session and connects it, with the answers bounded, and starts
// TLS when PELORINE_LDAP_STARTTLS asks for it: every connection, readers'
// and writers' alike, so that nothing read or written travels in the clear
// when the installation asks for TLS. The server's certificate is checked
// as OpenLDAP's ldap.conf says. 0, or the failure and its step: kConnect
// (1087 or the library's result: the server could not be reached),
// kStartTls (the server's refusal), kTls (1169: the certificate was not
// accepted or the handshake failed).
int Connect(const char* address, int port, Session& session, BindStep& failed);
int BindAnonymously(LDAP* ld);
// Binds with the stored writer login, which is wiped right after the bind.
// 0, or the failure and its step (kCredentials, kBind, or kConnect when the
// server went away).
int BindAsWriter(LDAP* ld, BindStep& failed);
// GetLDAPAddressAndPort, logging "<who>:Initialization #1 error" for a
// failure other than 1099, which is silent.
int ServerSettings(const char* who, const char*& address, int& port);
// Logs a failed StartTLS or TLS step under `who`.
void LogTlsFailure(const char* who, BindStep step, int rc);
// Settings, connection and writer bind with the writers' log lines under
// `who`: 0; 1099 silently; 1102; -1 when the server cannot be reached (the
// open-error line shows the address when `showAddress`); the login's
// failure; the refused StartTLS's LDAP result, 1169 for a failed TLS, or
// the bind's LDAP result.
int OpenAsWriter(const char* who, bool showAddress, Session& session);

// What the server answered a search for the entry named `dn`.
struct SearchAnswer {
  std::vector<FoundAttribute> found;  // the entry's attributes, first values
  std::string matched;                // with 32: the part of `dn` it holds
};
// The entry named `dn` when it also matches `filter`: 0 with its
// attributes; 32 when there is none (the matched name in the answer); 94
// (no results) when the entry is there but does not match the filter; 1170
// when the answer holds more than one entry or a message over the bound,
// or the connection ended in the middle of it; LDAP_TIMEOUT after the time
// limit; or the server's result.
int SearchEntry(LDAP* ld, const std::string& dn, const std::string& filter, std::span<const char* const> names,
                SearchAnswer& answer);
// Adds the entry `dn` with attributes of one or more values each.
int AddEntry(LDAP* ld, const std::string& dn, const std::vector<EntryAttribute>& attributes);
// Deletes the entry `dn` only when it matches the filter `assertion`
// (RFC 4528): 122 when it does not, and nothing is deleted.
int DeleteEntry(LDAP* ld, const std::string& dn, const std::string& assertion);

}  // namespace guard::directory
