// status_page: writes the guide's page of status codes (docs/status-codes.md)
// from the status table the programs use, so that the page lists every code
// with the text ErrorMsg gives it.
//
//   status_page              the page, on standard output
//   status_page --check FILE exits 1, naming the first line that differs,
//                            when FILE is not the page
//
// What to check for a code is said here, beside the table; a code named here
// that the table does not hold stops the page from being written.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/mq_reasons.h"
#include "core/status.h"

namespace {

using guard::StatusText;

const std::map<int, std::string> kChecks = {
    {1025, "the process's memory limit; a message or file far larger than expected"},
    {1026, "who signed the message and whom the receiver expects: the signer of a channel's security message must be a user `PELORINE_CHANNEL_PARTNERS` lists"},
    {1027, "the body changed after it was signed or sealed: MQ conversion or a program on the way; compare what was sent with what arrived"},
    {1028, "the administrator id: the one set up with `-s`"},
    {1029, "the password of the user the call names (at most 19 characters; a longer one is refused when set, never cut)"},
    {1030, "give an output buffer of the length the call returned and call again"},
    {1031, "the message ends in no trailer of this system: a plain message, one cut short (a buffer too small, MQ truncation), or one with fewer trailers than asked for (`numTrailers`, the count of `PLR_AnalyzeAll`)"},
    {1032, "the trailer is of an older layout than the call takes"},
    {1033, "a channel exit was given a message an application protected: the exits check what exits made"},
    {1034, "an application call was given a message a channel exit protected: the receiving exit checks it"},
    {1035, "the delimiters: no range lies between them (a range inside the last 208 bytes of a protected message is not looked for)"},
    {1036, "the range array is NULL or its count 0"},
    {1037, "a range reaches past the end of the message"},
    {1038, "the request id of `S_MQPUT`; under an RC4 cipher, range encryption of more than one range ([Security notes](security.md#range-encryption-under-rc4)); a new user id that looks like an existing one, letter case and blanks aside"},
    {1039, "the id: UTF-8 without control, format or separator characters (the blank aside) or `*`"},
    {1040, "an id was left empty"},
    {1041, "a password was left empty"},
    {1042, "the two entries of the new password differ"},
    {1043, "a value longer than its limit: ids 47 characters, passwords 19 ([Administration](administration.md#adding-users))"},
    {1044, "a question was answered no, or command-line mode needs `-b` for the step"},
    {1045, "an import or registration that would change an administrator's key or a user of another system: who sent it"},
    {1047, "the key server was restarted while the program held a database handle: run the program again"},
    {1049, "the user was revoked (`-d`): add the user again with `-g`, and tell the other systems; or a registered CRL lists the user's certificate, until a later CRL of its authority no longer does"},
    {1050, "the users chosen for an export: revoked users and users of other systems are not exported"},
    {1051, "export the administrator's key with `-a -f`"},
    {1052, "users of another system are exported by their own system"},
    {1053, "the recipient's key changed after the message was sealed: seal it again"},
    {1054, "the code-page tables: `PELORINE_CONV_DIR`, or the data path the install put them in"},
    {1059, "`PELORINE_CONV_DIR` or the install's data path"},
    {1060, "the local CCSID: `PLR_SetLocalCCSID`, or `PELORINE_CCSID`"},
    {1061, "the channel's partner: [the security exchange](queue-managers.md#channels-with-exits) and the channel log"},
    {1062, "the channel's partner: [the security exchange](queue-managers.md#channels-with-exits) and the channel log"},
    {1064, "the channel's partner: [the security exchange](queue-managers.md#channels-with-exits) and the channel log"},
    {1065, "the other end runs no security exit, or ended the exchange: [the security exchange](queue-managers.md#channels-with-exits)"},
    {1066, "the database has its administrator: set-up again needs `-s -b`"},
    {1067, "the exit data letters of the two ends of the channel"},
    {1068, "`PLR_AnalyzeAll`: the trailer count pointer is NULL"},
    {1069, "`PLR_AnalyzeAll`: a trailer count of 1 or more"},
    {1082, "the arguments: NULL pointers, lengths beyond their buffers; for `plr_adm`, the options and their values"},
    {1084, "the directory login (`-s -r -v … -w …`) and the server's write access under `dc=PLRPublicKey`"},
    {1085, "the directory login and the server's write access; retry when the directory is reachable"},
    {1087, "the directory's address and port, and that its server runs ([The directory](administration.md#the-directory))"},
    {1089, "the directory login stored with `-s -r -v … -w …`"},
    {1098, "`PELORINE_SYM_DECRYPT` on the receiving side and the cipher the sender uses ([Settings](settings.md#protection))"},
    {1099, "the directory is off: `PELORINE_LDAP_SERVER_ADDRESS` and `PELORINE_LDAP_SERVER_PORT` unset or `NONE`; a key server started without them runs without the directory"},
    {1100, "the process's thread limits"},
    {1102, "the directory settings: address and port both, and `PELORINE_LDAP_SUFFIX`"},
    {1103, "`Chl_Exit` and `Clu_Exit` ids: the channel name with `.I` or `.O`"},
    {1112, "`PELORINE_SIGNING_ALGORITHM`"},
    {1120, "call `PLR_CreateAPIContext` (or `S_MQCreateAPIContext`, Java `CreateAPIContext`) on this thread first"},
    {1127, "the receiving channel's put authority under `PELORINE_CHANNEL_SECURITY`"},
    {1128, "`PELORINE_CHANNEL_SECURITY`: `PELORINE_SENDER` or unset"},
    {1131, "the certificate databases of the data directory: the lines before it name the file"},
    {1133, "`PELORINE_ID_MAPPING_ATTRIBUTE`"},
    {1134, "the ranges overlap"},
    {1135, "the ranges must come in ascending order of offset"},
    {1140, "the certificate is not in `PLRS.CERTS`: import it with `-i -c -f`"},
    {1141, "`PELORINE_EMBED_PUBLIC_KEY_CERTIFICATE=ALWAYS` and the signer has no certificate"},
    {1142, "the certificates a message carries are malformed"},
    {1143, "the chain a message carries does not reach a trust anchor of `PLRS.TCERTS`, or exceeds its bounds"},
    {1145, "set the administrator up from a PKCS #12 file ([PKCS #12 files](administration.md#pkcs-12-files))"},
    {1146, "no longer returned: `-d` revokes certificate users too"},
    {1147, "the trust anchors: import the root with `-i -c -f … -t`"},
    {1149, "the OCSP responder says the certificate is revoked ([Troubleshooting](troubleshooting.md))"},
    {1151, "the OCSP responder does not know the certificate ([Troubleshooting](troubleshooting.md)), or the program carries message protection without the certificate services"},
    {1152, "the OCSP settings ([Settings](settings.md#revocation-by-ocsp), [Troubleshooting](troubleshooting.md))"},
    {1156, "`PLR_DecomposeMessage`, `PLR_ComposeMessage`: the message buffer"},
    {1157, "the message's recipient sections"},
    {1165, "the import file is empty"},
    {1167, "a key of more than 2048 bits"},
    {1537, "the user id: not registered here, nor imported from its system or the directory"},
    {1541, "the id exists already"},
    {1543, "nothing to list, or the list was quit: not a failure"},
    {1544, "[1544 \"DB server not started\"](troubleshooting.md#1544-db-server-not-started)"},
    {1545, "not a failure"},
    {1546, "import the other system's administrator key first (`-a -f` there, `-i -f` here)"},
    {1547, "`tvdconv`: the database has the current format"},
    {1548, "`tvdconv`: the database holds no record"},
    {1798, "a certificate database this account may not read and write: the line before it names the file ([Troubleshooting](troubleshooting.md#other-failures-and-where-they-are-explained))"},
    {1799, "a file under a certificate database's name that is not one of this release's layout ([Upgrading](operations.md#upgrading))"},
    {1872, "the certificate's chain does not reach a trust anchor of `PLRS.TCERTS`"},
    {1881, "no OCSP responder gave an answer that counts ([Troubleshooting](troubleshooting.md))"},
    {1882, "the OCSP responder's answer ([Troubleshooting](troubleshooting.md))"},
    {1883, "the OCSP responder's certificate ([Troubleshooting](troubleshooting.md))"},
    {1884, "the OCSP answer's times and `PELORINE_OCSP_MAX_AGE` ([Troubleshooting](troubleshooting.md))"},
    {2009, "the channel agent or the network went away: [Client connections](queue-managers.md#client-connections)"},
    {2033, "the queue is empty, or the wait interval ended first"},
    {2035, "the account may not use the queue manager"},
    {2058, "[2058](troubleshooting.md#2058-mqrc_q_mgr_name_error)"},
    {2059, "[2059](troubleshooting.md#2059-mqrc_q_mgr_not_available)"},
    {2080, "a larger buffer: the message stays on the queue"},
    {2085, "[2085](troubleshooting.md#2085-mqrc_unknown_object_name)"},
    {2102, "[2102](troubleshooting.md#2102-mqrc_resource_problem)"},
    {2119, "the code-page tables and the queue manager's CCSID"},
};

struct Group {
  std::string heading;
  std::string intro;
  int first;
  int last;
  std::string otherwise;  // what to check for a code of the group without a check of its own
};

const Group kGroups[] = {
    {"The system's own codes: 1025 to 1167", "Returned by the calls, the programs and the exits.", 1025, 1199,
     "the program's output or log, which says which step failed"},
    {"The user-key database: 1537 to 1548", "Returned by the key server and its clients.", 1537, 1548,
     "the key server's log `keyhost.log` in the data directory"},
    {"The cryptographic toolkit: 512 to 551", "Passed through from the cryptographic layer.", 512, 551,
     "the program's log, which names the step"},
    {"The certificate toolkit: 1792 to 1993", "Passed through from the certificate layer, with the OCSP faults of the revocation "
     "checking in a gap of its range.", 1792, 1993, "the program's log, which names the step"},
    {"Codes of another platform: 260 to 845", "Kept for a common numbering; nothing in this system returns them.", 256, 1023,
     "nothing: this system does not return it"},
};

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// The table's texts of one code: the first is the one ErrorMsg gives.
std::map<int, std::vector<std::string>> ByCode(const std::vector<StatusText>& table) {
  std::map<int, std::vector<std::string>> codes;
  for (const StatusText& entry : table) {
    auto& texts = codes[entry.code];
    if (std::find(texts.begin(), texts.end(), entry.text) == texts.end()) texts.push_back(entry.text);
  }
  return codes;
}

void Row(std::ostream& out, int code, const std::vector<std::string>& texts, const std::string& otherwise) {
  std::string text = "\"" + texts.front() + "\"";
  for (size_t i = 1; i < texts.size(); ++i) text += " (also named \"" + texts[i] + "\")";
  const auto check = kChecks.find(code);
  out << "| " << code << " | " << Escaped(text) << " | " << (check != kChecks.end() ? check->second : otherwise)
      << " |\n";
}

void Table(std::ostream& out) { out << "\n| code | text | what to check |\n|---|---|---|\n"; }

using Common = std::vector<std::pair<int, const char*>>;

// A section of codes whose texts come from a library, with those a user
// meets most and what to check for each; the texts are ErrorMsg's.
void LibrarySection(std::ostream& out, const char* heading, const char* intro, const Common& common) {
  out << "\n## " << heading << "\n\n" << intro << " Those met most:\n";
  Table(out);
  for (const auto& [code, check] : common) out << "| " << code << " | \"" << ErrorMsg(code) << "\" | " << check << " |\n";
}

void SystemErrors(std::ostream& out) {
  LibrarySection(out, "System errors: 1281 to 1535",
                 "1280 plus the `errno` of a failed system call; the text is the system's own (`strerror`). "
                 "The program's output or log names the file or the call.",
                 {{1280 + ENOENT, "the file or directory named: `PLRSDIR`, the file given"},
                  {1280 + EACCES, "the modes and group of the data directory and its files"},
                  {1280 + EEXIST, "a file of that name is there already"},
                  {1280 + ENOSPC, "free space on the file system of the data directory"},
                  {1280 + ELOOP, "a symbolic link where the system opens files without following links"},
                  {1280 + EBUSY, "another process holds the file: one key server per data directory"}});
}

void LdapResults(std::ostream& out) {
  LibrarySection(out, "Directory results: 255 and below",
                 "The LDAP client's results, passed through; the text is the client library's own "
                 "(`ldap_err2string`). The program's output names the directory step.",
                 {{32, "the entry `dc=PLRPublicKey,<suffix>` and `PELORINE_LDAP_SUFFIX`"},
                  {49, "the directory login stored with `-s -r -v … -w …`"},
                  {50, "the server's access rules for the login"},
                  {53, "the server refuses the operation: a `cn=config` server takes changes only over `ldapi:///`"},
                  {68, "an entry of that name exists (names are compared without regard to case)"},
                  {-1, "the directory's address and port, and that its server runs"},
                  {-5, "the directory did not answer within 10 seconds"}});
}

void MqReasons(std::ostream& out) {
  out << "\n## MQ reason codes: 2001 to 2296\n\n"
         "The reasons of the MQ calls, which the put and get wrappers and the programs pass on; the text is the "
         "reason's name.\n";
  Table(out);
  for (const auto& [code, texts] : ByCode(guard::MqReasonTable())) {
    if (code != 0) Row(out, code, texts, "the MQ call the program names");
  }
}

std::string Page() {
  const std::vector<StatusText> table = guard::StatusTable();
  std::map<int, std::vector<std::string>> codes = ByCode(table);
  std::set<int> known;
  for (const auto& [code, texts] : codes) known.insert(code);
  for (const auto& [code, texts] : ByCode(guard::MqReasonTable())) known.insert(code);
  for (const auto& [code, check] : kChecks) {
    if (code > 255 && (code < 1281 || code > 1535) && known.count(code) == 0) {
      throw std::runtime_error("a check for " + std::to_string(code) + ", which the status table does not hold");
    }
  }
  std::ostringstream out;
  out << "# Status codes\n\n"
         "<!-- Written by status_page from the status table the programs use: do not edit. After a change of the "
         "table, `cmake --build build --target status-page` writes it again. -->\n\n"
         "Every call and program of the system that can fail gives an int status, 0 for success; `PLR_ErrorMsg` "
         "(`S_MQErrorMsg`, Java `GetLastError()`) gives the text shown here, and `plr_adm` prints it. Where to "
         "look first is in [Troubleshooting](troubleshooting.md); each code's own check is here.\n";
  // Each code in the first group whose range holds it.
  std::set<int> placed;
  for (const Group& group : kGroups) {
    out << "\n## " << group.heading << "\n\n" << group.intro << "\n";
    Table(out);
    for (const auto& [code, texts] : codes) {
      if (code < group.first || code > group.last || !placed.insert(code).second) continue;
      Row(out, code, texts, group.otherwise);
    }
  }
  for (const auto& [code, texts] : codes) {
    if (placed.count(code) == 0 && code != table.back().code) {
      throw std::runtime_error("the status table holds " + std::to_string(code) + ", which no section of the page takes");
    }
  }
  SystemErrors(out);
  LdapResults(out);
  MqReasons(out);
  out << "\n## Any other code\n\n\"" << table.back().text
      << "\": a code without a text of its own (1280, 1536, and codes the table does not hold).\n";
  return out.str();
}

int Check(const char* path, const std::string& page) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream committed;
  committed << in.rdbuf();
  if (committed.str() == page) return 0;
  std::istringstream a(committed.str()), b(page);
  std::string left, right;
  for (int line = 1;; ++line) {
    const bool moreLeft = static_cast<bool>(std::getline(a, left));
    const bool moreRight = static_cast<bool>(std::getline(b, right));
    if (!moreLeft && !moreRight) break;
    if (!moreLeft || !moreRight || left != right) {
      std::cout << path << ":" << line << ": differs from the status table:\n  page:  " << left
                << "\n  table: " << right
                << "\nwrite it again with `cmake --build build --target status-page`\n";
      return 1;
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string page = Page();
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return Check(argv[2], page);
  if (argc != 1) {
    std::cerr << "usage: status_page [--check FILE]\n";
    return 2;
  }
  std::cout << page;
  return 0;
}
