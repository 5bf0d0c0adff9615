#include "platform/mq/client_protocol.h"

#include <algorithm>

#include "platform/mq/names.h"
#include "platform/mq/records.h"

namespace guard::mq {
namespace {

// The wire form of the MQI records a call carries.
template <typename T>
struct Wire;
template <>
struct Wire<MQMD> {
  static constexpr size_t kSize = kMdWireSize;
  static bool Write(ByteWriter& w, const MQMD& v) { return WriteMd(w, v); }
  static bool Read(ByteReader& r, MQMD& v) { return ReadMd(r, v); }
};
template <>
struct Wire<MQGMO> {
  static constexpr size_t kSize = kGmoWireSize;
  static bool Write(ByteWriter& w, const MQGMO& v) { return WriteGmo(w, v); }
  static bool Read(ByteReader& r, MQGMO& v) { return ReadGmo(r, v); }
};
template <>
struct Wire<MQPMO> {
  static constexpr size_t kSize = kPmoWireSize;
  static bool Write(ByteWriter& w, const MQPMO& v) { return WritePmo(w, v); }
  static bool Read(ByteReader& r, MQPMO& v) { return ReadPmo(r, v); }
};
template <>
struct Wire<MQOD> {
  static constexpr size_t kSize = kOdWireSize;
  static bool Write(ByteWriter& w, const MQOD& v) { return WriteOd(w, v); }
  static bool Read(ByteReader& r, MQOD& v) { return ReadOd(r, v); }
};

// Each record is one list of fields, walked by three visitors: one that
// counts the bytes, one that writes them and one that reads them. A
// variable part is a count (u32) and its elements, never more than `max`.

class Sizer {
 public:
  bool Number(const MQLONG&) { return Add(4); }
  bool Flag(const bool&) { return Add(1); }
  bool Name(const std::string&, size_t width) { return Add(width); }
  template <typename T>
  bool Record(const T&) {
    return Add(Wire<T>::kSize);
  }
  bool Longs(const std::vector<MQLONG>& v, size_t) { return Add(4 + 4 * v.size()); }
  bool Blob(const std::vector<uint8_t>& v, size_t) { return Add(4 + v.size()); }
  size_t size() const { return size_; }

 private:
  bool Add(size_t n) {
    size_ += n;
    return true;
  }
  size_t size_ = 0;
};

class Writer {
 public:
  explicit Writer(ByteWriter& w) : w_(w) {}
  bool Number(const MQLONG& v) { return w_.WriteI32(v); }
  bool Flag(const bool& v) { return w_.WriteU8(v ? 1 : 0); }
  bool Name(const std::string& v, size_t width) { return w_.WriteFixed(v, width); }
  template <typename T>
  bool Record(const T& v) {
    return Wire<T>::Write(w_, v);
  }
  bool Longs(const std::vector<MQLONG>& v, size_t max) {
    if (v.size() > max || !w_.WriteU32(static_cast<uint32_t>(v.size()))) return false;
    return std::all_of(v.begin(), v.end(), [&](MQLONG n) { return w_.WriteI32(n); });
  }
  bool Blob(const std::vector<uint8_t>& v, size_t max) {
    return v.size() <= max && w_.WriteU32(static_cast<uint32_t>(v.size())) && w_.WriteBytes(v);
  }

 private:
  ByteWriter& w_;
};

class Reader {
 public:
  explicit Reader(ByteReader& r) : r_(r) {}
  bool Number(MQLONG& v) { return r_.ReadI32(v); }
  bool Flag(bool& v) {
    uint8_t byte = 0;
    if (!r_.ReadU8(byte) || byte > 1) return false;
    v = byte == 1;
    return true;
  }
  bool Name(std::string& v, size_t width) {
    char field[MQ_Q_MGR_NAME_LENGTH];
    if (width > sizeof field || !r_.ReadBytes(field, width)) return false;
    v = FieldText(field, width);
    return true;
  }
  template <typename T>
  bool Record(T& v) {
    return Wire<T>::Read(r_, v);
  }
  bool Longs(std::vector<MQLONG>& v, size_t max) {
    uint32_t count = 0;
    if (!r_.ReadU32(count) || count > max || count > r_.remaining() / 4) return false;
    v.resize(count);
    return std::all_of(v.begin(), v.end(), [&](MQLONG& n) { return r_.ReadI32(n); });
  }
  bool Blob(std::vector<uint8_t>& v, size_t max) {
    uint32_t count = 0;
    Bytes bytes;
    if (!r_.ReadU32(count) || count > max || !r_.ReadView(count, bytes)) return false;
    v.assign(bytes.begin(), bytes.end());
    return true;
  }

 private:
  ByteReader& r_;
};

// A value the caller may have passed no pointer for: a flag, then the value.
template <typename Io, typename T, typename Each>
bool Optional(Io& io, std::optional<T>& v, Each each) {
  bool given = v.has_value();
  if (!io.Flag(given)) return false;
  if (given && !v) v.emplace();
  if (!given) v.reset();
  return !given || each(*v);
}

template <typename Io, typename T>
bool OptionalRecord(Io& io, std::optional<T>& v) {
  return Optional(io, v, [&](auto& value) { return io.Record(value); });
}

constexpr size_t kUnbounded = SIZE_MAX;

// The field lists, one per record for all three visitors: reading fills
// the record, counting and writing leave it as it is.
template <typename Io>
bool OutcomeFields(Io& io, Outcome& o) {
  return io.Number(o.cc) && io.Number(o.reason);
}

template <typename Io>
bool Fields(Io& io, Outcome& r) {
  return OutcomeFields(io, r);
}
template <typename Io>
bool Fields(Io& io, ConnectReply& r) {
  return OutcomeFields(io, r.outcome) && io.Name(r.qmgr, MQ_Q_MGR_NAME_LENGTH);
}
template <typename Io>
bool Fields(Io& io, OpenRequest& r) {
  return OptionalRecord(io, r.od) && io.Number(r.options) && io.Flag(r.hobj_given);
}
template <typename Io>
bool Fields(Io& io, HandleReply& r) {
  return OutcomeFields(io, r.outcome) && io.Number(r.hobj);
}
template <typename Io>
bool Fields(Io& io, CloseRequest& r) {
  return Optional(io, r.hobj, [&](MQHOBJ& h) { return io.Number(h); }) && io.Number(r.options);
}
template <typename Io>
bool Fields(Io& io, GetRequest& r) {
  return io.Number(r.hobj) && OptionalRecord(io, r.md) && OptionalRecord(io, r.gmo) && io.Number(r.buffer_length) &&
         io.Flag(r.buffer_given) && Optional(io, r.data_length, [&](MQLONG& n) { return io.Number(n); });
}
template <typename Io>
bool Fields(Io& io, GetReply& r) {
  return OutcomeFields(io, r.outcome) && io.Record(r.md) && io.Record(r.gmo) && io.Number(r.data_length) &&
         io.Flag(r.held) && io.Blob(r.data, kUnbounded);
}
template <typename Io>
bool Fields(Io& io, PutRequest& r) {
  return io.Number(r.hobj) && OptionalRecord(io, r.od) && OptionalRecord(io, r.md) && OptionalRecord(io, r.pmo) &&
         io.Number(r.buffer_length) && Optional(io, r.data, [&](auto& data) { return io.Blob(data, kUnbounded); });
}
template <typename Io>
bool Fields(Io& io, PutReply& r) {
  return OutcomeFields(io, r.outcome) && io.Record(r.md) && io.Record(r.pmo);
}
template <typename Io>
bool Fields(Io& io, InquireRequest& r) {
  auto longs = [&](std::vector<MQLONG>& v) { return io.Longs(v, kMaxInquirySelectors); };
  return io.Number(r.hobj) && io.Number(r.selector_count) && Optional(io, r.selectors, longs) &&
         io.Number(r.int_count) && Optional(io, r.ints, longs) && io.Number(r.char_length) &&
         Optional(io, r.chars, [&](auto& v) { return io.Blob(v, kMaxInquiryChars); });
}
template <typename Io>
bool Fields(Io& io, InquireReply& r) {
  return OutcomeFields(io, r.outcome) && io.Longs(r.ints, kMaxInquirySelectors) &&
         io.Blob(r.chars, kMaxInquiryChars);
}

// What the fields alone cannot say: the variable parts agree with the
// counts beside them.
bool Consistent(const Outcome&) { return true; }
bool Consistent(const ConnectReply&) { return true; }
bool Consistent(const OpenRequest&) { return true; }
bool Consistent(const HandleReply&) { return true; }
bool Consistent(const CloseRequest&) { return true; }
bool Consistent(const GetRequest&) { return true; }
bool Consistent(const GetReply& r) {
  return r.data.size() <= static_cast<size_t>(std::max<MQLONG>(r.data_length, 0));
}
bool Consistent(const PutRequest& r) {
  return !r.data || r.data->size() == static_cast<size_t>(std::max<MQLONG>(r.buffer_length, 0));
}
bool Consistent(const PutReply&) { return true; }
bool Consistent(const InquireRequest& r) {
  return (!r.selectors || r.selectors->size() == SelectorsCarried(r.selector_count)) &&
         (!r.ints || r.ints->size() == IntsCarried(r.int_count)) &&
         (!r.chars || r.chars->size() == CharsCarried(r.char_length));
}
bool Consistent(const InquireReply&) { return true; }

template <typename R>
std::vector<uint8_t> EncodeRecord(const R& record) {
  R& r = const_cast<R&>(record);  // counted and written, never changed
  Sizer sizer;
  Fields(sizer, r);
  std::vector<uint8_t> out(sizer.size());
  ByteWriter w(out);
  Writer writer(w);
  if (!Fields(writer, r) || w.written() != out.size()) out.clear();
  return out;
}

template <typename R>
bool DecodeRecord(Bytes in, R& r) {
  ByteReader bytes(in);
  Reader reader(bytes);
  return Fields(reader, r) && bytes.empty() && Consistent(r);
}

}  // namespace

size_t SelectorsCarried(MQLONG count) {
  return count >= 0 && count <= kMaxInquirySelectors ? static_cast<size_t>(count) : 0;
}
size_t IntsCarried(MQLONG count) { return static_cast<size_t>(std::clamp<MQLONG>(count, 0, kMaxInquirySelectors)); }
size_t CharsCarried(MQLONG length) {
  return static_cast<size_t>(std::clamp<MQLONG>(length, 0, static_cast<MQLONG>(kMaxInquiryChars)));
}

std::vector<uint8_t> Encode(const Outcome& r) { return EncodeRecord(r); }
std::vector<uint8_t> Encode(const ConnectReply& r) { return EncodeRecord(r); }
std::vector<uint8_t> Encode(const OpenRequest& r) { return EncodeRecord(r); }
std::vector<uint8_t> Encode(const HandleReply& r) { return EncodeRecord(r); }
std::vector<uint8_t> Encode(const CloseRequest& r) { return EncodeRecord(r); }
std::vector<uint8_t> Encode(const GetRequest& r) { return EncodeRecord(r); }
std::vector<uint8_t> Encode(const GetReply& r) { return EncodeRecord(r); }
std::vector<uint8_t> Encode(const PutRequest& r) { return EncodeRecord(r); }
std::vector<uint8_t> Encode(const PutReply& r) { return EncodeRecord(r); }
std::vector<uint8_t> Encode(const InquireRequest& r) { return EncodeRecord(r); }
std::vector<uint8_t> Encode(const InquireReply& r) { return EncodeRecord(r); }

bool Decode(Bytes in, Outcome& r) { return DecodeRecord(in, r); }
bool Decode(Bytes in, ConnectReply& r) { return DecodeRecord(in, r); }
bool Decode(Bytes in, OpenRequest& r) { return DecodeRecord(in, r); }
bool Decode(Bytes in, HandleReply& r) { return DecodeRecord(in, r); }
bool Decode(Bytes in, CloseRequest& r) { return DecodeRecord(in, r); }
bool Decode(Bytes in, GetRequest& r) { return DecodeRecord(in, r); }
bool Decode(Bytes in, GetReply& r) { return DecodeRecord(in, r); }
bool Decode(Bytes in, PutRequest& r) { return DecodeRecord(in, r); }
bool Decode(Bytes in, PutReply& r) { return DecodeRecord(in, r); }
bool Decode(Bytes in, InquireRequest& r) { return DecodeRecord(in, r); }
bool Decode(Bytes in, InquireReply& r) { return DecodeRecord(in, r); }

}  // namespace guard::mq
