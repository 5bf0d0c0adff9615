#include "platform/mq/ccsid.h"

extern "C" MQLONG InqQmgrCCSID(MQHCONN hConn) {
  MQOD od = {MQOD_DEFAULT};
  od.ObjectType = MQOT_Q_MGR;
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQLONG cc = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQOPEN(hConn, &od, MQOO_INQUIRE, &hobj, &cc, &reason);
  if (cc == MQCC_FAILED) return -reason;
  MQLONG selector = MQIA_CODED_CHAR_SET_ID;
  MQLONG ccsid = 0;
  MQINQ(hConn, hobj, 1, &selector, 1, &ccsid, 0, nullptr, &cc, &reason);
  MQLONG close_cc = MQCC_OK;
  MQLONG close_reason = MQRC_NONE;
  MQCLOSE(hConn, &hobj, MQCO_NONE, &close_cc, &close_reason);
  if (cc == MQCC_FAILED) return -reason;
  if (close_cc == MQCC_FAILED) return -close_reason;
  return ccsid;
}
