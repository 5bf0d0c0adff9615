// The cryptographic toolkit's status codes (512..551) that this layer
// produces. The system passes them through unchanged and relies on a few of
// them by number: 524 for a failed padding check (a key of another pair) and
// 540 for a signature that does not match its data. Every failure of this
// layer is reported as one of the situations below, mapped to its code by one
// table.
#pragma once

namespace guard::crypto {

enum class Fault {
  kAlgorithmParameters,  // an IV, round count or other parameter does not fit the algorithm
  kNoMemory,             // the library could not allocate
  kLibraryFailure,       // the library failed in a way none of the others describes
  kBadPadding,           // padding check failed on decryption or recovery
  kInputLength,          // input length not acceptable (block multiple, RSA size)
  kKeyEncoding,          // a key's BER encoding does not parse or is not RSA
  kKeyLength,            // key length not accepted by the algorithm
  kModulusLength,        // RSA modulus size outside what can be generated
  kNotSupported,         // the algorithm is not available in this build
  kOutputCapacity,       // the output buffer is smaller than the result
  kSignatureMismatch,    // a signature's digest differs from the data's
  kNullArgument,         // a required buffer or pointer is missing
  kRandomSource,         // the operating system's random source failed
};

// The toolkit status of `fault`, always within 512..551.
int StatusOf(Fault fault);

}  // namespace guard::crypto
