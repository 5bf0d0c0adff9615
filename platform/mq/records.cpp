#include "platform/mq/records.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "platform/mq/names.h"

namespace guard::mq {
namespace {

template <size_t N>
bool Put(ByteWriter& out, const char (&field)[N]) {
  return out.WriteBytes(field, N);
}
template <size_t N>
bool Put(ByteWriter& out, const uint8_t (&field)[N]) {
  return out.WriteBytes(field, N);
}
bool Put(ByteWriter& out, MQLONG v) { return out.WriteI32(v); }
bool Put(ByteWriter& out, char c) { return out.WriteU8(static_cast<uint8_t>(c)); }

template <size_t N>
bool Get(ByteReader& in, char (&field)[N]) {
  return in.ReadBytes(field, N);
}
template <size_t N>
bool Get(ByteReader& in, uint8_t (&field)[N]) {
  return in.ReadBytes(field, N);
}
bool Get(ByteReader& in, MQLONG& v) { return in.ReadI32(v); }
bool Get(ByteReader& in, char& c) {
  uint8_t byte = 0;
  if (!in.ReadU8(byte)) return false;
  c = static_cast<char>(byte);
  return true;
}

// The transmission header and the trigger message keep their numbers in the
// queue manager's own encoding (MQENC_NATIVE): channel exits and triggered
// programs read them in place as integers of this machine.
bool PutNative(ByteWriter& out, MQLONG v) {
  const auto bytes = std::bit_cast<std::array<uint8_t, sizeof v>>(v);
  return out.WriteBytes(bytes.data(), bytes.size());
}
bool GetNative(ByteReader& in, MQLONG& v) {
  std::array<uint8_t, sizeof v> bytes;
  if (!in.ReadBytes(bytes.data(), bytes.size())) return false;
  v = std::bit_cast<MQLONG>(bytes);
  return true;
}

template <typename Field>
constexpr bool kIsNumber = std::is_same_v<std::remove_cvref_t<Field>, MQLONG>;

// Calls f(a.field, b.field) for each version-1 descriptor field in wire
// order, stopping at the first false: one list for reading, writing and
// copying between MQMD and MQMD1.
template <typename A, typename B, typename F>
bool ForMd1Fields(A& a, B& b, F f) {
  return f(a.StrucId, b.StrucId) && f(a.Version, b.Version) && f(a.Report, b.Report) &&
         f(a.MsgType, b.MsgType) && f(a.Expiry, b.Expiry) && f(a.Feedback, b.Feedback) &&
         f(a.Encoding, b.Encoding) && f(a.CodedCharSetId, b.CodedCharSetId) && f(a.Format, b.Format) &&
         f(a.Priority, b.Priority) && f(a.Persistence, b.Persistence) && f(a.MsgId, b.MsgId) &&
         f(a.CorrelId, b.CorrelId) && f(a.BackoutCount, b.BackoutCount) && f(a.ReplyToQ, b.ReplyToQ) &&
         f(a.ReplyToQMgr, b.ReplyToQMgr) && ForContextFields(a, b, f);
}

template <typename Stream, typename Md, typename Io>
bool Md1Fields(Stream& s, Md& md, Io io) {
  return ForMd1Fields(md, md, [&](auto& field, auto&) { return io(s, field); });
}

template <typename Stream, typename Md, typename Io>
bool MdFields(Stream& s, Md& md, Io io) {
  return Md1Fields(s, md, io) && io(s, md.GroupId) && io(s, md.MsgSeqNumber) && io(s, md.Offset) &&
         io(s, md.MsgFlags) && io(s, md.OriginalLength);
}

template <typename Stream, typename Xqh, typename Io>
bool XqhFields(Stream& s, Xqh& xqh, Io io) {
  return io(s, xqh.StrucId) && io(s, xqh.Version) && io(s, xqh.RemoteQName) && io(s, xqh.RemoteQMgrName) &&
         Md1Fields(s, xqh.MsgDesc, io);
}

template <typename Stream, typename Tm, typename Io>
bool TmFields(Stream& s, Tm& tm, Io io) {
  return io(s, tm.StrucId) && io(s, tm.Version) && io(s, tm.QName) && io(s, tm.ProcessName) &&
         io(s, tm.TriggerData) && io(s, tm.ApplType) && io(s, tm.ApplId) && io(s, tm.EnvData) &&
         io(s, tm.UserData);
}

template <typename Stream, typename Gmo, typename Io>
bool GmoFields(Stream& s, Gmo& g, Io io) {
  return io(s, g.StrucId) && io(s, g.Version) && io(s, g.Options) && io(s, g.WaitInterval) && io(s, g.Signal1) &&
         io(s, g.Signal2) && io(s, g.ResolvedQName) && io(s, g.MatchOptions) && io(s, g.GroupStatus) &&
         io(s, g.SegmentStatus) && io(s, g.Segmentation) && io(s, g.Reserved1) && io(s, g.MsgToken) &&
         io(s, g.ReturnedLength);
}

template <typename Stream, typename Pmo, typename Io>
bool PmoFields(Stream& s, Pmo& p, Io io) {
  return io(s, p.StrucId) && io(s, p.Version) && io(s, p.Options) && io(s, p.Timeout) && io(s, p.Context) &&
         io(s, p.KnownDestCount) && io(s, p.UnknownDestCount) && io(s, p.InvalidDestCount) &&
         io(s, p.ResolvedQName) && io(s, p.ResolvedQMgrName);
}

template <typename Stream, typename Od, typename Io>
bool OdFields(Stream& s, Od& od, Io io) {
  return io(s, od.StrucId) && io(s, od.Version) && io(s, od.ObjectType) && io(s, od.ObjectName) &&
         io(s, od.ObjectQMgrName) && io(s, od.DynamicQName) && io(s, od.AlternateUserId);
}

const auto kPut = [](ByteWriter& out, const auto& field) { return Put(out, field); };
const auto kGet = [](ByteReader& in, auto& field) { return Get(in, field); };
const auto kPutNative = [](ByteWriter& out, const auto& field) {
  if constexpr (kIsNumber<decltype(field)>) {
    return PutNative(out, field);
  } else {
    return Put(out, field);
  }
};
const auto kGetNative = [](ByteReader& in, auto& field) {
  if constexpr (kIsNumber<decltype(field)>) {
    return GetNative(in, field);
  } else {
    return Get(in, field);
  }
};

template <typename To, typename From>
void CopyMd1Fields(To& to, const From& from) {
  ForMd1Fields(to, from, CopyField);
}

}  // namespace

bool WriteMd(ByteWriter& out, const MQMD& md) { return MdFields(out, md, kPut); }
bool ReadMd(ByteReader& in, MQMD& md) { return MdFields(in, md, kGet); }

bool WriteGmo(ByteWriter& out, const MQGMO& gmo) { return GmoFields(out, gmo, kPut); }
bool ReadGmo(ByteReader& in, MQGMO& gmo) { return GmoFields(in, gmo, kGet); }
bool WritePmo(ByteWriter& out, const MQPMO& pmo) { return PmoFields(out, pmo, kPut); }
bool ReadPmo(ByteReader& in, MQPMO& pmo) { return PmoFields(in, pmo, kGet); }
bool WriteOd(ByteWriter& out, const MQOD& od) { return OdFields(out, od, kPut); }
bool ReadOd(ByteReader& in, MQOD& od) { return OdFields(in, od, kGet); }

bool WriteXqh(ByteWriter& out, const MQXQH& xqh) { return XqhFields(out, xqh, kPutNative); }

bool ReadXqh(ByteReader& in, MQXQH& xqh) {
  ByteReader r = in;
  if (!XqhFields(r, xqh, kGetNative) || std::memcmp(xqh.StrucId, "XQH ", 4) != 0) return false;
  in = r;
  return true;
}

bool WriteTm(ByteWriter& out, const MQTM& tm) { return TmFields(out, tm, kPutNative); }

bool ReadTm(ByteReader& in, MQTM& tm) {
  ByteReader r = in;
  if (!TmFields(r, tm, kGetNative) || std::memcmp(tm.StrucId, "TM  ", 4) != 0) return false;
  in = r;
  return true;
}

bool WriteTmc2(ByteWriter& out, const MQTMC2& t) {
  return Put(out, t.StrucId) && Put(out, t.Version) && Put(out, t.QName) && Put(out, t.ProcessName) &&
         Put(out, t.TriggerData) && Put(out, t.ApplType) && Put(out, t.ApplId) && Put(out, t.EnvData) &&
         Put(out, t.UserData) && Put(out, t.QMgrName);
}

MQTMC2 MakeTmc2(const MQTM& tm, std::string_view qmgr_name) {
  MQTMC2 t;
  std::memcpy(t.StrucId, "TMC ", 4);
  std::memcpy(t.Version, "   2", 4);
  CopyField(t.QName, tm.QName);
  CopyField(t.ProcessName, tm.ProcessName);
  CopyField(t.TriggerData, tm.TriggerData);
  char type[8];
  std::snprintf(type, sizeof type, "%4d", static_cast<int>(tm.ApplType % 10000));
  std::memcpy(t.ApplType, type, 4);
  CopyField(t.ApplId, tm.ApplId);
  CopyField(t.EnvData, tm.EnvData);
  CopyField(t.UserData, tm.UserData);
  SetField(t.QMgrName, qmgr_name);
  return t;
}

MQMD1 ToMd1(const MQMD& md) {
  MQMD1 md1;
  CopyMd1Fields(md1, md);
  md1.Version = MQMD_VERSION_1;
  return md1;
}

void SetVersion1Fields(MQMD& to, const MQMD& from) { CopyMd1Fields(to, from); }

MQMD FromMd1(const MQMD1& md1) {
  MQMD md = {MQMD_DEFAULT};
  CopyMd1Fields(md, md1);
  return md;
}

}  // namespace guard::mq
