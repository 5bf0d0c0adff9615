#include "exits/channel_end.h"

#include "area/data_area.h"
#include "core/log.h"
#include "core/status.h"
#include "exits/exit_fields.h"
#include "exits/step_buffers.h"

namespace guard::exits {

int DoTerm(MQCXP& cxp, PMQPTR pExitBufferAddr, PMQLONG pExitBufferLength, MQCD& cd) {
  PPLRDAT area = nullptr;
  if (int rc = SetStaticArea(&area, 1); rc != kOk) return rc;
  if (pExitBufferAddr != nullptr && pExitBufferLength != nullptr && *pExitBufferAddr != nullptr) {
    ExitBufferSlot slot(pExitBufferLength, pExitBufferAddr);
    HeapBlock block = slot.block();
    if (area->PLRExitDebug == 1) LogFormat("Exit buffer freed at %p, Channel termination\n", *pExitBufferAddr);
    ReleaseBlock(block);
    slot.Set({});
  }
  LogFormat("Closing %s\n", ChannelNameOf(cd).c_str());
  cxp.ExitResponse = MQXCC_OK;
  CloseLog();
  PMQCD definition = &cd;
  FreePLRDataStg(&definition, &cxp);
  return kOk;
}

}  // namespace guard::exits
