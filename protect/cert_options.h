// Certificate-embedding options of a signing operation.
#pragma once

extern "C" {

typedef struct {
  short trustLevel;  // chain to embed: 0 one certificate, 32 up to the root, 16 up to a trusted one
  short embedFreq;   // 1 when available, 2 always, 3 never
  short debug;       // 1 logs the chain size and tolerated failures
} CERT_OPTIONS, *PCERT_OPTIONS;

static_assert(sizeof(CERT_OPTIONS) == 6);

}  // extern "C"
