// MQINQ: integer and character attributes of the queue manager and of
// queues, in the order of the selectors.
#include <cstring>
#include <optional>
#include <string>

#include "platform/mq/connection.h"
#include "platform/mq/names.h"

namespace guard::mq {
namespace {

constexpr MQLONG kMaxSelectors = 256;
constexpr MQLONG kQmgrMaxMsgLength = 100 * 1024 * 1024;

struct Attribute {
  std::optional<MQLONG> number;
  std::optional<std::string> text;  // a 48-character field
};

MQLONG QmgrAttribute(Connection& conn, MQLONG selector, Attribute& out) {
  QmgrInfo info;
  MQLONG rc = conn.store->ReadQmgr(info);
  if (rc != MQRC_NONE) return rc;
  switch (selector) {
    case MQIA_CODED_CHAR_SET_ID:
      out.number = info.ccsid;
      return MQRC_NONE;
    case MQIA_MAX_MSG_LENGTH:
      out.number = kQmgrMaxMsgLength;
      return MQRC_NONE;
    case MQIA_TRIGGER_INTERVAL:
      out.number = info.trigger_interval;
      return MQRC_NONE;
    case MQCA_Q_MGR_NAME:
      out.text = info.name;
      return MQRC_NONE;
    case MQCA_DEAD_LETTER_Q_NAME:
      out.text = info.dead_letter_queue;
      return MQRC_NONE;
    default:
      return MQRC_SELECTOR_NOT_FOR_TYPE;
  }
}

Attribute Number(MQLONG value) { return {value, std::nullopt}; }
Attribute Text(const std::string& value) { return {std::nullopt, value}; }

enum class Applies { kAny, kLocal, kRemote };

struct QueueSelector {
  MQLONG selector;
  Applies applies;
  Attribute (*get)(const QueueDef&);
};

const QueueSelector kQueueSelectors[] = {
    {MQIA_Q_TYPE, Applies::kAny, [](const QueueDef& d) { return Number(d.type); }},
    {MQCA_Q_NAME, Applies::kAny, [](const QueueDef& d) { return Text(d.name); }},
    {MQIA_DEF_PERSISTENCE, Applies::kAny, [](const QueueDef& d) { return Number(d.def_persistence); }},
    {MQIA_DEF_PRIORITY, Applies::kAny, [](const QueueDef& d) { return Number(d.def_priority); }},
    {MQIA_MAX_Q_DEPTH, Applies::kLocal, [](const QueueDef& d) { return Number(d.max_depth); }},
    {MQIA_MAX_MSG_LENGTH, Applies::kLocal, [](const QueueDef& d) { return Number(d.max_msg_length); }},
    {MQIA_USAGE, Applies::kLocal, [](const QueueDef& d) { return Number(d.usage); }},
    {MQIA_INHIBIT_PUT, Applies::kAny, [](const QueueDef& d) { return Number(d.inhibit_put); }},
    {MQIA_TRIGGER_TYPE, Applies::kLocal, [](const QueueDef& d) { return Number(d.trigger_type); }},
    {MQIA_TRIGGER_CONTROL, Applies::kLocal,
     [](const QueueDef& d) { return Number(d.trigger_type == MQTT_NONE ? MQTC_OFF : MQTC_ON); }},
    {MQCA_INITIATION_Q_NAME, Applies::kLocal, [](const QueueDef& d) { return Text(d.initiation_queue); }},
    {MQCA_REMOTE_Q_NAME, Applies::kRemote, [](const QueueDef& d) { return Text(d.remote_name); }},
    {MQCA_REMOTE_Q_MGR_NAME, Applies::kRemote, [](const QueueDef& d) { return Text(d.remote_qmgr); }},
    {MQCA_XMIT_Q_NAME, Applies::kRemote, [](const QueueDef& d) { return Text(d.xmit_queue); }},
};

MQLONG QueueAttribute(Connection& conn, const OpenObject& object, MQLONG selector, Attribute& out) {
  QueueDef def;
  MQLONG rc = conn.store->FindQueue(object.object_name, def);
  if (rc != MQRC_NONE) return rc;
  Applies kind = def.type == MQQT_LOCAL ? Applies::kLocal : Applies::kRemote;
  if (selector == MQIA_CURRENT_Q_DEPTH && kind == Applies::kLocal) {
    MQLONG depth = 0;
    rc = conn.store->Depth(def.name, depth);
    out = Number(depth);
    return rc;
  }
  for (const auto& entry : kQueueSelectors) {
    if (entry.selector == selector && (entry.applies == Applies::kAny || entry.applies == kind)) {
      out = entry.get(def);
      return MQRC_NONE;
    }
  }
  return MQRC_SELECTOR_NOT_FOR_TYPE;
}

MQLONG Inquire(Connection& conn, const OpenObject& object, MQLONG selector_count, const MQLONG* selectors,
               MQLONG int_count, MQLONG* ints, MQLONG char_length, char* chars) {
  if ((object.options & MQOO_INQUIRE) == 0) return MQRC_NOT_OPEN_FOR_INQUIRE;
  if (selector_count < 0) return MQRC_SELECTOR_COUNT_ERROR;
  if (selector_count > kMaxSelectors) return MQRC_SELECTOR_LIMIT_EXCEEDED;
  if (int_count < 0 || (ints == nullptr && int_count > 0)) return MQRC_INT_ATTR_COUNT_ERROR;
  if (char_length < 0 || (chars == nullptr && char_length > 0)) return MQRC_CHAR_ATTR_LENGTH_ERROR;
  if (selectors == nullptr && selector_count > 0) return MQRC_SELECTOR_ERROR;
  MQLONG warning = MQRC_NONE;
  MQLONG int_index = 0;
  MQLONG char_used = 0;
  for (MQLONG i = 0; i < selector_count; ++i) {
    MQLONG selector = selectors[i];
    bool known_range = (selector >= MQIA_FIRST && selector <= MQIA_LAST) || (selector >= MQCA_FIRST && selector <= MQCA_LAST);
    if (!known_range) return MQRC_SELECTOR_ERROR;
    Attribute attr;
    MQLONG rc = object.type == MQOT_Q_MGR ? QmgrAttribute(conn, selector, attr)
                                          : QueueAttribute(conn, object, selector, attr);
    if (rc != MQRC_NONE) return rc;
    if (attr.number) {
      if (int_index < int_count) {
        ints[int_index] = *attr.number;
      } else {
        warning = MQRC_INT_ATTR_COUNT_TOO_SMALL;
      }
      ++int_index;
    } else {
      MQLONG room = char_length - char_used;
      if (room >= MQ_Q_NAME_LENGTH) {
        SetField(chars + char_used, MQ_Q_NAME_LENGTH, *attr.text);
      } else if (warning == MQRC_NONE) {
        warning = MQRC_CHAR_ATTRS_TOO_SHORT;
      }
      char_used += MQ_Q_NAME_LENGTH;
    }
  }
  return warning;
}

}  // namespace
}  // namespace guard::mq

using namespace guard::mq;

extern "C" void MQINQ(MQHCONN Hconn, MQHOBJ Hobj, MQLONG SelectorCount, PMQLONG pSelectors, MQLONG IntAttrCount,
                      PMQLONG pIntAttrs, MQLONG CharAttrLength, PMQCHAR pCharAttrs, PMQLONG pCompCode,
                      PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    LockedConnection conn = LockConnection(Hconn);
    if (!conn) return MQRC_HCONN_ERROR;
    OpenObject* object = conn.Object(Hobj);
    if (object == nullptr) return MQRC_HOBJ_ERROR;
    return Inquire(*conn.conn, *object, SelectorCount, pSelectors, IntAttrCount, pIntAttrs, CharAttrLength,
                   pCharAttrs);
  });
}
