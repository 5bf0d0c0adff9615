/*
 * Converts a channel definition between the forms that need it: the strings and numbers of
 * ChannelDef, the MQCD shown to exits, and a fixed-width record for a partner. Writing, reading
 * and the length check share one table of text members, and a second table lists the numbers, so
 * the order of the rows is the record layout. Edits an exit makes in an MQCD come back through
 * DefinitionFromMqcd, laid over an existing definition. The small functions beside them hold the
 * arithmetic for sequence numbers and heartbeat waits.
 */
#include "platform/mq/channel_definition.h"

#include <algorithm>
#include <cstring>

#include "platform/mq/names.h"

namespace guard::mq {
namespace {

struct TextField {
  std::string ChannelDef::*member;
  size_t width;
};

// Row order and widths are the wire format, so both partners must have the same table. No width
// may exceed MQ_CONN_NAME_LENGTH, the size of the buffer ReadChannelDef reads each field into.
const TextField kTextFields[] = {
    {&ChannelDef::name, MQ_CHANNEL_NAME_LENGTH},
    {&ChannelDef::description, MQ_CHANNEL_DESC_LENGTH},
    {&ChannelDef::connection, MQ_CONN_NAME_LENGTH},
    {&ChannelDef::xmit_queue, MQ_Q_NAME_LENGTH},
    {&ChannelDef::qmgr, MQ_Q_MGR_NAME_LENGTH},
    {&ChannelDef::security_exit, MQ_EXIT_NAME_LENGTH},
    {&ChannelDef::security_data, MQ_SECURITY_USER_DATA_LENGTH},
    {&ChannelDef::message_exit, MQ_EXIT_NAME_LENGTH},
    {&ChannelDef::message_data, MQ_EXIT_DATA_LENGTH},
    {&ChannelDef::send_exit, MQ_EXIT_NAME_LENGTH},
    {&ChannelDef::send_data, MQ_EXIT_DATA_LENGTH},
    {&ChannelDef::receive_exit, MQ_EXIT_NAME_LENGTH},
    {&ChannelDef::receive_data, MQ_EXIT_DATA_LENGTH},
    {&ChannelDef::mca_user, MQ_MCA_USER_ID_LENGTH},
};

// These follow the text fields on the wire. auto_defined is in neither table, so it does not
// travel and a read leaves it as it was.
MQLONG ChannelDef::*const kNumberFields[] = {
    &ChannelDef::type,          &ChannelDef::max_msg_length, &ChannelDef::max_segment_length,
    &ChannelDef::put_authority, &ChannelDef::disc_interval,  &ChannelDef::heartbeat_interval,
};

constexpr uint32_t kSequenceWrap = 999999999;

}  // namespace

// 999999998 is followed by 999999999, and that by 1. The result is never 0, which stays free to
// mean that nothing has been committed yet.
uint32_t NextSequence(uint32_t n) { return n >= kSequenceWrap ? 1 : n + 1; }

MQLONG HeartbeatWithinBounds(MQLONG seconds) { return std::clamp<MQLONG>(seconds, 1, kLongestHeartbeat); }

// An interval of 300 gives (300 + 10) * 1000 = 310000 ms. Zero or a negative interval counts as 1
// second and gives 11000 ms; the upper bound gives 86410000 ms, which still fits an int.
int PartnerWaitMs(MQLONG heartbeat_interval) {
  return (HeartbeatWithinBounds(heartbeat_interval) + kHeartbeatMarginSeconds) * 1000;
}

std::unique_ptr<MQCD> MakeChannelDefinition(const ChannelDef& def, const std::string& qmgr) {
  auto cd = std::make_unique<MQCD>();
  // Fields not set below stay zero or null. DefinitionFromMqcd depends on this: a zero
  // MsgExitsDefined and a null MsgExitPtr tell it that no exit list was supplied.
  std::memset(cd.get(), 0, sizeof(MQCD));
  SetField(cd->ChannelName, def.name);
  cd->Version = MQCD_CURRENT_VERSION;
  cd->ChannelType = def.type;
  // A parenthesis marks the "host(port)" form, so "host(1414)" is TCP; a socket path or queue
  // manager name without one is local.
  bool named_address = def.connection.find('(') != std::string::npos;
  cd->TransportType = named_address ? MQXPT_TCP : MQXPT_LOCAL;
  SetField(cd->Desc, def.description);
  SetField(cd->QMgrName, def.type == MQCHT_CLNTCONN && !def.qmgr.empty() ? def.qmgr : qmgr);
  SetField(cd->XmitQName, def.xmit_queue);
  SetField(cd->ShortConnectionName, def.connection);
  SetField(cd->MCAName, "");
  SetField(cd->ModeName, "");
  SetField(cd->TpName, "");
  cd->BatchSize = 1;
  cd->DiscInterval = def.disc_interval;
  SetField(cd->SecurityExit, def.security_exit);
  SetField(cd->MsgExit, def.message_exit);
  SetField(cd->SendExit, def.send_exit);
  SetField(cd->ReceiveExit, def.receive_exit);
  cd->SeqNumberWrap = static_cast<MQLONG>(kSequenceWrap);
  cd->MaxMsgLength = def.max_msg_length;
  cd->PutAuthority = def.put_authority;
  cd->DataConversion = MQCDC_NO_SENDER_CONVERSION;
  SetField(cd->SecurityUserData, def.security_data);
  SetField(cd->MsgUserData, def.message_data);
  SetField(cd->SendUserData, def.send_data);
  SetField(cd->ReceiveUserData, def.receive_data);
  SetField(cd->UserIdentifier, "");
  SetField(cd->Password, "");
  SetField(cd->MCAUserIdentifier, def.mca_user);
  cd->MCAType = 1;
  SetField(cd->ConnectionName, def.connection);
  SetField(cd->RemoteUserIdentifier, "");
  SetField(cd->RemotePassword, "");
  SetField(cd->MsgRetryExit, "");
  SetField(cd->MsgRetryUserData, "");
  cd->MsgRetryCount = 10;
  cd->MsgRetryInterval = 1000;
  cd->HeartbeatInterval = def.heartbeat_interval;
  cd->NonPersistentMsgSpeed = 2;
  cd->StrucLength = sizeof(MQCD);
  cd->ExitNameLength = MQ_EXIT_NAME_LENGTH;
  cd->ExitDataLength = MQ_EXIT_DATA_LENGTH;
  return cd;
}

ChannelDef DefinitionFromMqcd(const MQCD& cd, const ChannelDef& base) {
  // Starting from the base keeps the name, type, connection and intervals, whatever the exit wrote
  // over them in the MQCD.
  ChannelDef def = base;
  def.security_exit = FieldText(cd.SecurityExit);
  def.security_data = FieldText(cd.SecurityUserData);
  // An exit may supply a list of message exits in place of the single name. The list is an array
  // of unterminated, fixed-width names, and the last one is taken: with three defined, it starts
  // at 2 * MQ_EXIT_NAME_LENGTH.
  bool chained = cd.MsgExitsDefined > 0 && cd.MsgExitPtr != nullptr;
  def.message_exit = chained ? FieldText(static_cast<const char*>(cd.MsgExitPtr) +
                                             (cd.MsgExitsDefined - 1) * MQ_EXIT_NAME_LENGTH,
                                         MQ_EXIT_NAME_LENGTH)
                             : FieldText(cd.MsgExit);
  def.message_data = FieldText(cd.MsgUserData);
  def.send_exit = FieldText(cd.SendExit);
  def.send_data = FieldText(cd.SendUserData);
  def.receive_exit = FieldText(cd.ReceiveExit);
  def.receive_data = FieldText(cd.ReceiveUserData);
  def.mca_user = FieldText(cd.MCAUserIdentifier);
  def.max_msg_length = cd.MaxMsgLength;
  def.put_authority = cd.PutAuthority;
  return def;
}

bool WriteChannelDef(ByteWriter& out, const ChannelDef& def) {
  for (const auto& field : kTextFields) {
    if (!out.WriteFixed(def.*field.member, field.width)) return false;
  }
  for (auto member : kNumberFields) {
    if (!out.WriteI32(def.*member)) return false;
  }
  return true;
}

// On false, the fields read before the failure have already replaced those in the definition, so
// the caller must discard it. Bytes after the last number are left in the reader.
bool ReadChannelDef(ByteReader& in, ChannelDef& def) {
  char text[MQ_CONN_NAME_LENGTH];
  for (const auto& field : kTextFields) {
    if (!in.ReadBytes(text, field.width)) return false;
    def.*field.member = FieldText(text, field.width);
  }
  for (auto member : kNumberFields) {
    if (!in.ReadI32(def.*member)) return false;
  }
  return true;
}

MQLONG CheckChannelDef(const ChannelDef& def) {
  for (const auto& field : kTextFields) {
    // Text that fills its field exactly passes, since these fields need no terminator.
    if ((def.*field.member).size() > field.width) return MQRC_CHAR_ATTR_LENGTH_ERROR;
  }
  return MQRC_NONE;
}

}  // namespace guard::mq
