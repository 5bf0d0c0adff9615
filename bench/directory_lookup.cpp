// A public-key lookup answered by the directory (a miss in the user-key
// database, the user's entry read from a slapd on loopback, its
// administrator's signature checked and the user imported) beside one
// answered by the database, alternating in one run. Both go to the key
// server over its socket with the record cache emptied first; real time,
// since both wait on sockets.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "area/data_area.h"
#include "bench/crypto_pair.h"
#include "core/status.h"
#include "keystore/key_lookup.h"
#include "keystore/record_cache.h"
#include "keystore/records.h"
#include "core/wiped.h"
#include "pki/directory_entry.h"
#include "pki/directory_session.h"
#include "tests/admin/admin_system.h"
#include "tests/support/slapd_server.h"

namespace {

using guard::testing::SlapdServer;

// Each timed lookup imports a user of its own, in every repetition: the
// directory holds users for this many repetitions, and a run that asks for
// more stops with an error rather than time lookups the database answers.
constexpr int kImports = 300;
constexpr int kRepetitionsServed = 3;
constexpr int kEntries = kImports * kRepetitionsServed;

std::string ImportedId(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "D%05d", i);
  return id;
}

int Lookup(const std::string& id) {
  guard::DropRecordCache();
  PPUBLICKEYS keys = nullptr;
  const int rc = GetPublicKey(id.c_str(), &keys);
  std::free(keys);
  return rc;
}

// The entries of the users to import, signed by this system's
// administrator and carrying its public key.
std::string ImportedEntries() {
  guard::Wiped<uint8_t[guard::kPrivateKeySize]> privateKey;
  int privateLength = 0;
  int16_t bits = 0;
  PPUBLICKEYS keys = nullptr;
  if (guard::GetPrivateKey("admin", "secret", *privateKey, &privateLength, &bits) != guard::kOk ||
      GetPublicKey("admin", &keys) != guard::kOk) {
    std::free(keys);
    return {};
  }
  const std::vector<uint8_t> publicKey(keys->keys[0].publ_k, keys->keys[0].publ_k + keys->keys[0].publ_klen);
  std::free(keys);
  std::string ldif;
  for (int i = 0; i < kEntries; ++i) {
    const std::string id = ImportedId(i);
    guard::directory::EntryContent content;
    content.name = guard::AsBytes(id);
    content.issuer = "admin";
    content.publicKey = publicKey;
    content.ccsid = 819;
    PLRPUBLICKEYATTRIBUTES record;
    guard::directory::EntrySignatures signatures;
    std::string dn;
    if (guard::directory::AttributeRecord(content, record) != guard::kOk ||
        guard::directory::SignEntry(record, guard::Bytes(*privateKey, static_cast<size_t>(privateLength)), bits,
                                    signatures) != guard::kOk ||
        guard::directory::FormatDN(id, dn) != guard::kOk) {
      return {};
    }
    ldif += "dn: " + dn + "\n";
    for (const auto& [name, values] : guard::directory::EntryAttributes(content, record, signatures)) {
      for (const std::string& value : values) {
        if (!value.empty()) ldif += name + ": " + value + "\n";
      }
    }
    ldif += "\n";
  }
  return ldif;
}

// The directory, a database with its administrator, its directory login
// and one local user, and the entries to import; removed at exit.
struct System {
  System() {
    setenv("PELORINE_CCSID", "819", 1);
    if (!slapd.Start(error)) return;
    const auto adm = [&](std::vector<std::string> options) {
      options.insert(options.begin(), {"admin", "secret"});
      return admin.Run(guard::testing::BuildProgram("admin", "plr_adm"), options).exit_code == 0;
    };
    if (!adm({"-s", "-v", SlapdServer::kWriter, "-w", SlapdServer::kWriterPassword}) ||
        !adm({"-g", "local", "-p", "pw1234", "-l", "1024"})) {
      error = "the administration program failed";
      return;
    }
    const std::string entries = ImportedEntries();
    if (entries.empty() || slapd.Add(entries).exit_code != 0) error = "the entries were not added";
  }
  SlapdServer slapd;
  guard::testing::AdminSystem admin;
  std::string error;
};

void DirectoryLookup(benchmark::State& state) {
  static System system;
  if (!system.error.empty()) {
    state.SkipWithError(system.error.c_str());
    return;
  }
  // An import needs the thread's data area.
  PPLRDAT area = nullptr;
  SetStaticArea(&area, 0);
  static int next = 0;  // users imported by earlier repetitions are local now
  if (next + kImports > kEntries) {
    state.SkipWithError("more repetitions than the directory holds users for");
    return;
  }
  guard::bench::TimePair(
      state, [&] { return Lookup(ImportedId(next++)); }, [&] { return Lookup("local"); });
}

BENCHMARK(DirectoryLookup)->Iterations(kImports)->UseManualTime();

}  // namespace
