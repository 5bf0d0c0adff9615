// A small exit library for the channel agent's tests. Every call appends one
// line to the file named by MQ_TEST_EXIT_LOG, so that a test can check the
// order of calls and what the agent kept between them:
//   end=<channel type> exit=<id> reason=<reason> cd=<MQCD address>
//   cxp=<MQCXP address> count=<calls of this exit> data=<kept|fresh>
//   buf=<kept|lost|none> mark=<what the security exit left in the MQCD>
//   len=<data length> ... and what the call itself saw (the message exit:
//   the destination queue and the Report field of the transmission header).
// Exit data letters: FAILSEC / FAILMSG make the security / message exit
// close the channel, SUPPRESS the message exit suppress each message; digits
// give the send and receive exits' exit space.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/mq/ccsid.h"
#include "platform/mq/mqi.h"

namespace {

// The exit's own state lives in ExitUserArea: a call counter and the exit
// buffer it last handed to the agent.
struct UserArea {
  uint32_t count;
  uint32_t unused;
  void* buffer;
};
static_assert(sizeof(UserArea) <= MQ_EXIT_USER_AREA_LENGTH);

UserArea Area(const MQCXP& cxp) {
  UserArea area;
  std::memcpy(&area, cxp.ExitUserArea, sizeof area);
  return area;
}

void SetArea(MQCXP& cxp, const UserArea& area) { std::memcpy(cxp.ExitUserArea, &area, sizeof area); }

std::string Text(const char* field, size_t width) {
  std::string s(field, strnlen(field, width));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

bool DataHas(const MQCXP& cxp, const char* word) {
  return Text(cxp.ExitData, MQ_EXIT_DATA_LENGTH).find(word) != std::string::npos;
}

// The common part of every line; also counts the call and checks what the
// agent kept since the last one.
std::string Begin(MQCXP* cxp, MQCD* cd, MQLONG data_length, PMQPTR exit_buffer) {
  UserArea area = Area(*cxp);
  ++area.count;
  const char* buffer = "none";
  if (exit_buffer != nullptr && area.buffer != nullptr) buffer = *exit_buffer == area.buffer ? "kept" : "lost";
  if (cxp->ExitReason == MQXR_INIT) cxp->ExitData[MQ_EXIT_DATA_LENGTH - 1] = '*';
  SetArea(*cxp, area);
  char line[512];
  std::snprintf(line, sizeof line, "end=%d exit=%d reason=%d cd=%p cxp=%p count=%u data=%s buf=%s mark=%s len=%d",
                static_cast<int>(cd->ChannelType), static_cast<int>(cxp->ExitId), static_cast<int>(cxp->ExitReason),
                static_cast<void*>(cd), static_cast<void*>(cxp), area.count,
                cxp->ExitData[MQ_EXIT_DATA_LENGTH - 1] == '*' ? "kept" : "fresh", buffer,
                Text(cd->SecurityUserData + 20, 12).c_str(), static_cast<int>(data_length));
  return line;
}

void Log(const std::string& line) {
  const char* path = std::getenv("MQ_TEST_EXIT_LOG");
  if (path == nullptr) return;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) < 0) {
    // Nothing to do: the test sees the line missing.
  }
  ::close(fd);
}

// Makes the exit buffer at least `size` bytes and remembers it.
uint8_t* ExitBuffer(MQCXP* cxp, PMQLONG length, PMQPTR address, MQLONG size) {
  if (*address == nullptr || *length < size) {
    std::free(*address);
    *address = std::malloc(static_cast<size_t>(size));
    *length = size;
  }
  UserArea area = Area(*cxp);
  area.buffer = *address;
  SetArea(*cxp, area);
  return static_cast<uint8_t*>(*address);
}

void FreeExitBuffer(MQCXP* cxp, PMQLONG length, PMQPTR address) {
  std::free(*address);
  *address = nullptr;
  *length = 0;
  UserArea area = Area(*cxp);
  area.buffer = nullptr;
  SetArea(*cxp, area);
}

// The frame of every exit call: the log line, the exit buffer made at INIT
// and freed at TERM, and `body` for the calls in between (and INIT).
template <typename Body>
void Around(PMQCXP cxp, PMQCD cd, PMQLONG data_length, PMQLONG exit_length, PMQPTR exit_buffer, Body body) {
  std::string line = Begin(cxp, cd, *data_length, exit_buffer);
  if (cxp->ExitReason == MQXR_INIT) ExitBuffer(cxp, exit_length, exit_buffer, 64);
  if (cxp->ExitReason == MQXR_TERM) {
    FreeExitBuffer(cxp, exit_length, exit_buffer);
  } else {
    body(line);
  }
  Log(line + " resp=" + std::to_string(cxp->ExitResponse));
}

bool IsSending(MQLONG type) { return type == MQCHT_SENDER || type == MQCHT_SERVER || type == MQCHT_CLUSSDR; }

MQLONG ExitSpace(const MQCXP& cxp) {
  MQLONG n = std::atoi(Text(cxp.ExitData, 20).c_str());
  return n > 0 ? n : 32;
}

bool CarriesMessage(const uint8_t* segment, MQLONG length) {
  return length > 9 && (segment[9] == 0x86 || segment[9] == 0x87 || segment[9] == 0x95);
}

}  // namespace

extern "C" {

void TestSecExit(PMQCXP cxp, PMQCD cd, PMQLONG data_length, PMQLONG agent_length, PMQVOID agent_buffer,
                 PMQLONG exit_length, PMQPTR exit_buffer) {
  Around(cxp, cd, data_length, exit_length, exit_buffer, [&](std::string& line) {
    auto* agent = static_cast<char*>(agent_buffer);
    std::string got(agent, static_cast<size_t>(*data_length));
    if (cxp->ExitReason == MQXR_INIT) {
      std::memcpy(cd->SecurityUserData + 20, "SECMARK     ", 12);  // seen by this end's other exits
      // A client's exit runs while its connection is being made: there is
      // no queue manager of its own to ask.
      if (cd->ChannelType == MQCHT_CLNTCONN) return;
      MQHCONN hconn;
      MQLONG cc, reason;
      char blanks[MQ_Q_MGR_NAME_LENGTH];
      std::memset(blanks, ' ', sizeof blanks);
      MQCONN(blanks, &hconn, &cc, &reason);
      line += " conn=" + std::to_string(cc) + "/" + std::to_string(reason) +
              " ccsid=" + std::to_string(InqQmgrCCSID(hconn));
      MQDISC(&hconn, &cc, &reason);
      line += " disc=" + std::to_string(cc) + " after=" + std::to_string(InqQmgrCCSID(hconn));
    } else if (cxp->ExitReason == MQXR_INIT_SEC) {
      std::memcpy(agent, "SEC1", 4);
      *data_length = 4;
      cxp->ExitResponse = MQXCC_SEND_AND_REQUEST_SEC_MSG;
    } else if (cxp->ExitReason == MQXR_SEC_MSG) {
      line += " got=" + (got.empty() ? std::string("-") : got);
      if (got == "SEC1" && DataHas(*cxp, "FAILSEC")) {
        cxp->ExitResponse = MQXCC_CLOSE_CHANNEL;
      } else if (got == "SEC1") {
        std::memcpy(ExitBuffer(cxp, exit_length, exit_buffer, 64), "SEC2", 4);  // answered from the exit buffer
        *data_length = 4;
        cxp->ExitResponse2 = MQXR2_USE_EXIT_BUFFER;
        cxp->ExitResponse = MQXCC_SEND_AND_REQUEST_SEC_MSG;
      } else if (got == "SEC2" && *agent_length >= 4) {
        std::memcpy(agent, "SEC3", 4);
        *data_length = 4;
        cxp->ExitResponse = MQXCC_SEND_SEC_MSG;
      } else if (got != "SEC3" && !got.empty()) {
        cxp->ExitResponse = MQXCC_CLOSE_CHANNEL;
      }
    }
  });
}

void TestMsgExit(PMQCXP cxp, PMQCD cd, PMQLONG data_length, PMQLONG, PMQVOID agent_buffer, PMQLONG exit_length,
                 PMQPTR exit_buffer) {
  Around(cxp, cd, data_length, exit_length, exit_buffer, [&](std::string& line) {
    const auto* in = static_cast<const uint8_t*>(agent_buffer);
    MQLONG header = cxp->HeaderLength;
    if (cxp->ExitReason == MQXR_INIT) line += " header=" + std::to_string(header);
    if (cxp->ExitReason != MQXR_MSG) return;
    if (*data_length < header || DataHas(*cxp, "FAILMSG")) {
      cxp->ExitResponse = MQXCC_CLOSE_CHANNEL;
      return;
    }
    if (DataHas(*cxp, "SUPPRESS")) {
      cxp->ExitResponse = MQXCC_SUPPRESS_FUNCTION;
      return;
    }
    MQLONG body = *data_length - header;
    bool sending = IsSending(cd->ChannelType);
    if (!sending && (body < 4 || std::memcmp(in + *data_length - 4, "XMSG", 4) != 0)) {
      cxp->ExitResponse = MQXCC_CLOSE_CHANNEL;  // not what the sending end made
      return;
    }
    MQLONG plain = sending ? body : body - 4;
    uint8_t* out = ExitBuffer(cxp, exit_length, exit_buffer, header + plain + 4);
    std::memcpy(out, in, static_cast<size_t>(header));
    for (MQLONG i = 0; i < plain; ++i) out[header + i] = in[header + i] ^ 0x5A;
    if (sending) std::memcpy(out + header + plain, "XMSG", 4);
    *data_length = header + plain + (sending ? 4 : 0);
    cxp->ExitResponse2 = MQXR2_USE_EXIT_BUFFER;
    line += " queue=" + Text(reinterpret_cast<const char*>(in) + 8, 48);
    MQLONG report;  // an integer of this machine, in place in the header
    std::memcpy(&report, in + offsetof(MQXQH, MsgDesc) + offsetof(MQMD1, Report), sizeof report);
    line += " report=" + std::to_string(report);
  });
}

void TestSendExit(PMQCXP cxp, PMQCD cd, PMQLONG data_length, PMQLONG, PMQVOID agent_buffer, PMQLONG exit_length,
                  PMQPTR exit_buffer) {
  Around(cxp, cd, data_length, exit_length, exit_buffer, [&](std::string& line) {
    const auto* in = static_cast<const uint8_t*>(agent_buffer);
    MQLONG space = ExitSpace(*cxp);
    if (cxp->ExitReason == MQXR_INIT) cxp->ExitSpace = space;
    if (cxp->ExitReason != MQXR_XMIT) return;
    line += " type=" + std::to_string(*data_length > 9 ? in[9] : 0);
    if (!CarriesMessage(in, *data_length)) return;
    line += *data_length + space <= cxp->MaxSegmentLength ? " fits=yes" : " fits=no";
    uint8_t* out = ExitBuffer(cxp, exit_length, exit_buffer, *data_length + space);
    std::memcpy(out, in, static_cast<size_t>(*data_length));
    std::memset(out + *data_length, 'S', static_cast<size_t>(space));
    *data_length += space;
    cxp->ExitResponse2 = MQXR2_USE_EXIT_BUFFER;
  });
}

void TestRcvExit(PMQCXP cxp, PMQCD cd, PMQLONG data_length, PMQLONG, PMQVOID agent_buffer, PMQLONG exit_length,
                 PMQPTR exit_buffer) {
  Around(cxp, cd, data_length, exit_length, exit_buffer, [&](std::string& line) {
    const auto* in = static_cast<const uint8_t*>(agent_buffer);
    MQLONG space = ExitSpace(*cxp);
    if (cxp->ExitReason != MQXR_XMIT) return;
    line += " type=" + std::to_string(*data_length > 9 ? in[9] : 0);
    if (!CarriesMessage(in, *data_length)) return;
    bool tail = *data_length >= 10 + space;
    for (MQLONG i = 0; tail && i < space; ++i) tail = in[*data_length - space + i] == 'S';
    if (tail) {
      *data_length -= space;  // the plain segment stays in the agent buffer
    } else {
      cxp->ExitResponse = MQXCC_CLOSE_CHANNEL;
    }
  });
}

void TestChadExit(PMQCXP cxp, PMQCD cd) {
  MQLONG no_data = 0;
  std::string line = Begin(cxp, cd, no_data, nullptr);
  if (cxp->ExitReason == MQXR_AUTO_CLUSSDR) {
    line += " was=" + Text(cd->SecurityExit, MQ_EXIT_NAME_LENGTH);
    // The partner's library REMOTE is mqtestexit here.
    auto rewrite = [](char* field) {
      std::string name = Text(field, MQ_EXIT_NAME_LENGTH);
      if (name.rfind("REMOTE(", 0) != 0) return;
      name = "mqtestexit" + name.substr(6);
      std::memset(field, ' ', MQ_EXIT_NAME_LENGTH);
      std::memcpy(field, name.data(), name.size());
    };
    rewrite(cd->SecurityExit);
    rewrite(cd->MsgExit);
    std::memset(cd->SecurityUserData, ' ', MQ_SECURITY_USER_DATA_LENGTH);
    std::memcpy(cd->SecurityUserData, "CHAD", 4);
  }
  Log(line + " resp=" + std::to_string(cxp->ExitResponse));
}

}  // extern "C"
