// Writes the seed corpora of the fuzz targets with the real writers:
//   fuzz_seed_writer <fuzz/corpus>
// Each seed is a valid input of its target; the fuzzer mutates from there.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "keystore/journal.h"
#include "keystore/protocol.h"
#include "keystore/records.h"
#include "pki/cert_table.h"
#include "platform/crypto/rsa.h"
#include "platform/mq/channel_definition.h"
#include "platform/mq/channel_greeting.h"
#include "platform/mq/link.h"
#include "platform/mq/records.h"
#include "platform/mq/client_protocol.h"
#include "platform/mq/segments.h"
#include "protect/recordcipher.h"
#include "protect/symcipher.h"
#include "tests/pki/minted_pki.h"
#include "tests/protect/memory_keys.h"

namespace {

namespace fs = std::filesystem;
using Seed = std::vector<uint8_t>;
using guard::ByteWriter;

fs::path g_root;

void Save(const std::string& target, const std::string& name, const Seed& bytes) {
  fs::create_directories(g_root / target);
  std::ofstream out(g_root / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}

// Runs a writer on a buffer of `size` bytes; the seed is what it wrote.
Seed Written(size_t size, const std::function<bool(ByteWriter&)>& write) {
  Seed bytes(size);
  ByteWriter out(bytes);
  if (!write(out)) std::abort();
  bytes.resize(out.written());
  return bytes;
}

Seed operator+(Seed a, const Seed& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

guard::UREC SampleUser() {
  guard::UREC user{};
  std::strcpy(user.user_id, "ALICE");
  std::strcpy(user.password, "secret");
  user.publ_klen = 4;
  user.priv_klen = 4;
  std::memcpy(user.publ_key, "\x30\x03\x02\x01", 4);
  std::memcpy(user.priv_key, "\x30\x03\x02\x01", 4);
  user.createDate = 20260101;
  user.expireDate = 20270101;
  user.uType = guard::kLocalUser;
  user.ccsid = 819;
  user.rsaModulusSize = 1024;
  return user;
}

guard::CLN_REC SampleStoredRecord(size_t recSize) {
  guard::CLN_REC rec{};
  rec.recLen = static_cast<int16_t>(std::min<size_t>(recSize, guard::kUserRecordSize));
  ByteWriter out(guard::MutableBytes(rec.recBuf, recSize));
  if (!guard::WriteUser(out, SampleUser()) && recSize >= guard::kUserRecordSize) std::abort();
  return rec;
}

guard::KEY SampleKey() {
  guard::KEY key{};
  guard::MakeUserKey("ALICE", key);
  return key;
}

Seed Request(int16_t code, int32_t handle, const guard::KEY& key);
Seed UpdateRequest(int16_t code, int32_t handle);

void WriteRecordSeeds() {
  using namespace guard;
  const std::string t = "keystore_records";
  Save(t, "key", Written(kKeySize, [](ByteWriter& w) { return WriteKey(w, SampleKey()); }));
  Save(t, "header", Written(kHeaderSize, [](ByteWriter& w) { return WriteHeader(w, HEADER{50, 2718, 1, 2}); }));
  Save(t, "control_record", Written(kControlRecordSize, [](ByteWriter& w) {
         CREC rec{};
         std::strcpy(rec.user_id, "PLR.LDAP");
         std::strcpy(rec.ldap_user_id, "cn=admin");
         std::strcpy(rec.ldap_password, "pw");
         return WriteControlRecord(w, rec);
       }));
  Save(t, "user", Written(kUserRecordSize, [](ByteWriter& w) { return WriteUser(w, SampleUser()); }));
  Save(t, "user_2048", Written(kUserRecordSize2048, [](ByteWriter& w) {
         UREC_2048 old{};
         std::strcpy(old.user_id, "BOB");
         old.rsaModulusSize = 2048;
         return WriteUser2048(w, old);
       }));
  for (size_t recSize : {kStoredRecSize, kStoredRecSize2048}) {
    const std::string suffix = recSize == kStoredRecSize ? "" : "_2048";
    SRV_REC slot{SRV_KEY{kSlotLive, 3, SampleKey()}, SampleStoredRecord(recSize)};
    Save(t, "slot" + suffix, Written(SlotSize(recSize), [&](ByteWriter& w) { return WriteSlot(w, slot, recSize); }));
  }
  Save(t, "request", Request(REQID_RETRIEVE, 1, SampleKey()));
  Save(t, "update_request", UpdateRequest(REQID_UPDATE, 1));
  Seed reply(kDbRplySize);
  if (WriteRecordReply(reply, DB_RPLY{OPEN_RPLY{REQID_RETRIEVE, 0, 1}, SampleStoredRecord(kStoredRecSize)}) !=
      reply.size()) {
    std::abort();
  }
  Save(t, "record_reply", reply);
}

Seed Request(int16_t code, int32_t handle, const guard::KEY& key) {
  Seed bytes(guard::kDbReqSize);
  if (guard::WriteRequest(bytes, guard::DB_REQ{code, handle, key}) != bytes.size()) std::abort();
  return bytes;
}

Seed UpdateRequest(int16_t code, int32_t handle) {
  Seed bytes(guard::kUpdReqSize);
  guard::UPD_REQ req{guard::DB_REQ{code, handle, SampleKey()}, SampleStoredRecord(guard::kStoredRecSize)};
  if (guard::WriteUpdateRequest(bytes, req) != bytes.size()) std::abort();
  return bytes;
}

void WriteRequestSeeds() {
  using namespace guard;
  const std::string t = "keyhost_request";
  const KEY none{};
  const KEY key = SampleKey();
  // Handle 0 names the first handle the input opened.
  Save(t, "open_close", Request(REQID_OPEN, 0, none) + Request(REQID_CLOSE, 0, none));
  Save(t, "insert_and_read",
       Request(REQID_OPEN, 0, none) + UpdateRequest(REQID_INSERT, 0) + Request(REQID_RETRIEVE, 0, key) +
           UpdateRequest(REQID_UPDATE, 0) + Request(REQID_GETFIRST, 0, none) + Request(REQID_GETNEXT, 0, none) +
           Request(REQID_FIRSTKEY, 0, none) + Request(REQID_NEXTKEY, 0, none) +
           Request(REQID_GETFIRSTUSER, 0, key) + Request(REQID_GETNEXTUSER, 0, key) +
           Request(REQID_NRECORDS, 0, none) + Request(REQID_DELETE, 0, key) + Request(REQID_CLOSE, 0, none));
  Save(t, "reset", Request(REQID_OPEN, 0, none) + Request(REQID_RESET, 0, none));
  Save(t, "refresh", Request(REQID_REFRESHFROMLDAP, 0, none));
  Save(t, "short_insert", Request(REQID_INSERT, 0, key));
}

// A complete journal as a crash leaves it: the writer is stopped by its file
// size limit after the journal reached the disk, before the database did.
void WriteJournalSeeds() {
  const fs::path dir = fs::temp_directory_path() / ("journal_seed." + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string db = (dir / "db").string();
  const std::string journalPath = (dir / "db.journal").string();
  {
    std::ofstream(db, std::ios::binary) << std::string(4000, 'o');
  }
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_DFL);
    guard::WriteJournal journal;
    int fd = open(db.c_str(), O_RDWR | O_CLOEXEC);
    if (journal.Open(journalPath) != 0) _exit(3);
    rlimit limit{5000, 5000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const Seed inPlace(100, 'n');
    const Seed appended(3000, 'a');
    const guard::WriteJournal::Change changes[] = {{50, inPlace}, {4000, appended}};
    journal.Apply(fd, changes);
    _exit(4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::ifstream in(journalPath, std::ios::binary);
  Seed journal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!WIFSIGNALED(status) || journal.empty()) std::abort();
  Save("keystore_journal", "complete", journal);
  Save("keystore_journal", "torn", Seed(journal.begin(), journal.begin() + 60));
  fs::remove_all(dir);
}

Seed Tagged(uint8_t selector, const Seed& body) { return Seed{selector} + body; }

// What Link::Send puts on the socket.
Seed SentFrames(const std::vector<std::pair<guard::mq::FrameType, Seed>>& frames) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  {
    guard::mq::Link sender(fds[0]);
    for (const auto& [type, payload] : frames) {
      if (!sender.Send(type, payload)) std::abort();
    }
  }
  Seed bytes(65536);
  ssize_t n = read(fds[1], bytes.data(), bytes.size());
  close(fds[1]);
  if (n <= 0) std::abort();
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

void WriteMqSeeds() {
  namespace mq = guard::mq;
  const std::string t = "mq_wire";
  MQXQH xqh{};
  std::memcpy(xqh.StrucId, "XQH ", 4);
  xqh.Version = 1;
  std::memcpy(xqh.MsgDesc.StrucId, "MD  ", 4);
  std::memcpy(xqh.RemoteQName, "TARGET.Q", 8);
  std::memcpy(xqh.RemoteQMgrName, "QM2", 3);
  const Seed xqhBytes = Written(mq::kXqhWireSize, [&](ByteWriter& w) { return mq::WriteXqh(w, xqh); });
  Save(t, "frames", Tagged(0, SentFrames({{mq::FrameType::kHello, Seed{'Q', 'M', '1'}},
                                          {mq::FrameType::kMessage, xqhBytes + Seed{'h', 'i'}},
                                          {mq::FrameType::kClose, Seed{}}})));
  Seed segments;
  for (const auto& segment : mq::MakeSegments(mq::kCallPut, Seed(300, 'p'), 128)) segments = segments + segment;
  Save(t, "segments", Tagged(1, segments));
  Save(t, "xqh", Tagged(2, xqhBytes));
  MQMD md = {MQMD_DEFAULT};
  md.Persistence = MQPER_PERSISTENT;
  Save(t, "md", Tagged(3, Written(mq::kMdWireSize, [&](ByteWriter& w) { return mq::WriteMd(w, md); })));
  MQTM tm{};
  std::memcpy(tm.StrucId, "TM  ", 4);
  tm.Version = 1;
  std::memcpy(tm.QName, "TRIGGERED.Q", 11);
  Save(t, "tm", Tagged(4, Written(mq::kTmWireSize, [&](ByteWriter& w) { return mq::WriteTm(w, tm); })));
  mq::ChannelDef def;
  def.name = "QM1.QM2";
  def.type = MQCHT_CLUSRCVR;
  def.connection = "127.0.0.1(1414)";
  def.security_exit = "plr_exit(SecurityExit)";
  def.security_data = "DATA";
  Save(t, "channel_definition", Tagged(5, Written(8192, [&](ByteWriter& w) { return mq::WriteChannelDef(w, def); })));
}

void WriteClientCallSeeds() {
  namespace mq = guard::mq;
  const std::string t = "mq_client_calls";
  MQMD md = {MQMD_DEFAULT};
  std::memcpy(md.Format, MQFMT_STRING, 8);
  MQOD od = {MQOD_DEFAULT};
  std::memcpy(od.ObjectName, "APP.Q", 5);
  Save(t, "outcome", Tagged(0, mq::Encode(mq::Outcome{MQCC_FAILED, MQRC_UNKNOWN_OBJECT_NAME})));
  Save(t, "connect_reply", Tagged(1, mq::Encode(mq::ConnectReply{{}, "QM1"})));
  Save(t, "open", Tagged(2, mq::Encode(mq::OpenRequest{od, MQOO_OUTPUT, true})));
  Save(t, "get", Tagged(5, mq::Encode(mq::GetRequest{1, md, MQGMO{MQGMO_DEFAULT}, 4096, true, 0})));
  mq::GetReply got;
  got.md = md;
  got.gmo = {MQGMO_DEFAULT};
  got.data_length = 5;
  got.held = true;
  got.data = {'h', 'e', 'l', 'l', 'o'};
  Save(t, "get_reply", Tagged(6, mq::Encode(got)));
  Save(t, "put1", Tagged(7, mq::Encode(mq::PutRequest{0, od, md, MQPMO{MQPMO_DEFAULT}, 3, Seed{'a', 'b', 'c'}})));
  Save(t, "inquire", Tagged(9, mq::Encode(mq::InquireRequest{1, 1, std::vector<MQLONG>{MQIA_CODED_CHAR_SET_ID}, 1,
                                                              std::vector<MQLONG>{0}, 0, std::nullopt})));
  Save(t, "hello", Tagged(11, mq::WriteHello(mq::Hello{"APP.SVRCONN", MQCHT_CLNTCONN, "", "QM1", 32768})));
  Save(t, "hello_reply", Tagged(12, mq::WriteHelloReply(mq::HelloReply{MQRC_NONE, "QM1", 32768, 4194304, std::nullopt})));
}

void WriteCryptoSeeds() {
  const std::string t = "crypto_decode";
  guard::crypto::KeyPairDer pair;
  if (guard::crypto::GenerateKeyPair(1024, 2, {}, pair) != 0) std::abort();
  Save(t, "public_key", Tagged(0, Seed(pair.public_der.data(), pair.public_der.data() + pair.public_der.size())));
  Save(t, "private_key", Tagged(1, Seed(pair.private_der.data(), pair.private_der.data() + pair.private_der.size())));
  const Seed plain(100, 'm');
  unsigned char material[48];
  for (size_t i = 0; i < sizeof material; ++i) material[i] = static_cast<unsigned char>(i * 7 + 1);
  for (int type : {1, 2, 3, 4, 7, 10, 13, 15}) {
    Seed cipher(plain.size() + 64);
    long length = static_cast<long>(cipher.size());
    if (EncryptWithDESKey(plain.data(), static_cast<long>(plain.size()), material, cipher.data(), &length,
                          static_cast<char>(type)) != 0) {
      std::abort();
    }
    cipher.resize(static_cast<size_t>(length));
    // Capacity choice 8: exactly the ciphertext's length.
    Save(t, "message_type_" + std::to_string(type),
         Tagged(2, Seed{static_cast<uint8_t>(type), 8} + Seed(material, material + 48) + cipher));
  }
  Seed record(plain.size() + 8);
  long length = static_cast<long>(record.size());
  if (Encrypt(plain.data(), static_cast<long>(plain.size()), material, record.data(), &length, 128) != 0) std::abort();
  record.resize(static_cast<size_t>(length));
  Save(t, "record", Tagged(3, Seed{8} + Seed(material, material + 16) + record));
}

// A certificate area as the fuzz input carries it: the table's length, the
// big-endian table, the certificates.
Seed CertificateArea(const std::vector<Seed>& chain, uint32_t ava) {
  Seed ders;
  Seed table = Written(chain.size() * guard::kCertTableEntrySize, [&](ByteWriter& w) {
    for (size_t i = 0; i < chain.size(); ++i) {
      if (!w.WriteU32(static_cast<uint32_t>(ders.size())) || !w.WriteU32(static_cast<uint32_t>(chain[i].size())) ||
          !w.WriteU32(0) || !w.WriteU32(i == 0 ? ava : 0))
        return false;
      ders = ders + chain[i];
    }
    return true;
  });
  return Written(2, [&](ByteWriter& w) { return w.WriteU16(static_cast<uint16_t>(table.size())); }) + table + ders;
}

void WriteCertificateSeeds() {
  using guard::testing::Authority;
  const int64_t now = guard::testing::Now();
  const Authority root = Authority::Root({{{"C", "US"}, {"O", "Seeds"}, {"CN", "Seed Root"}}, 1}, 130);
  const Authority inter = root.Subordinate({{{"C", "US"}, {"O", "Seeds"}, {"CN", "Seed Intermediate"}}, 2}, 131);
  const Seed leaf =
      inter.Issue({{{"O", "Seeds"}, {"OU", "Unit, One"}, {"CN", "SEEDER"}, {"emailAddress", "s@x.example"}}, 3, now,
                   guard::testing::kEndOfTime},
                  guard::testing::KeyPairFor(1024, 0).public_key);
  const std::string t = "cert_table";
  Save(t, "chain_of_three", CertificateArea({leaf, inter.der(), root.der()}, 1));
  Save(t, "one_by_email", CertificateArea({leaf}, 12));
  Save(t, "not_a_certificate", CertificateArea({Seed{0x30, 0x03, 0x02, 0x01, 0x05}}, 0));
  Seed outside = CertificateArea({leaf}, 1);
  outside[5] = 0x7f;  // the offset now lies beyond the area
  Save(t, "offset_outside", outside);

  const std::string r = "cert_registration";
  Save(r, "root_trusted", Tagged(1, root.der()));
  Save(r, "intermediate", Tagged(0, inter.der()));
  Save(r, "leaf", Tagged(0, leaf));
  Save(r, "crl", Tagged(0, inter.Crl({3, 4}, now, now + 30 * guard::testing::kDay)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  WriteRecordSeeds();
  WriteRequestSeeds();
  WriteJournalSeeds();
  WriteMqSeeds();
  WriteClientCallSeeds();
  WriteCryptoSeeds();
  WriteCertificateSeeds();
  return 0;
}
