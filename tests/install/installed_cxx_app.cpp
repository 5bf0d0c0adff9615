// An application in C++, built on the installed headers and libraries alone:
// it calls into each of them and prints what it got.
#include <guard_api.h>
#include <plr_api.h>

#include <cstdio>
#include <string>

int main() {
  PLR_APICONTEXT context = {};
  const int created = S_MQCreateAPIContext(&context);
  const std::string tooShort = PLR_ErrorMsg(1030);
  TRAILER_INFO info = {};
  const char plain[] = "no trailer here";
  PLR_GetTrailerInfo(plain, static_cast<PLRLONG>(sizeof plain), &info);
  MQGMO gmo = {MQGMO_DEFAULT};
  std::printf("context %d %d\n", created, S_MQDestroyAPIContext(&context));
  std::printf("error %s\n", tooShort.c_str());
  std::printf("trailer type %d\n", info.type);
  std::printf("wait %d\n", static_cast<int>(gmo.Options == MQGMO_NO_WAIT));
  return 0;
}
