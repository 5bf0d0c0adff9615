/*
 * Writes certificates, lists, byte buffers and failures out as text: data to standard output,
 * errors and hints to standard error. A list is printed by printing its certificates one after
 * another, and the first failure ends the run and is returned. The print functions flush standard
 * output after each piece, so that it keeps its place among the lines written to standard error.
 */
#include "pki/toolkit_print.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

#include "core/status.h"
#include "pki/listing.h"
#include "pki/toolkit.h"
#include "protect/c_boundary.h"

namespace guard {
namespace {

constexpr int kNothingToSay = 2572;
constexpr unsigned int kBytesPerLine = 16;

// Passes the status through, so a function can report and return in one expression. A certificate
// that fails inside a list is reported twice, first as RSA_PrintCertInfo and then as
// RSA_PrintCertList.
int Reported(const char* task, int rc) {
  if (rc != kOk) RSA_PrintError(task, rc);
  return rc;
}

// Stops at the first name that cannot be printed, in which case the serial number is not printed
// either.
int PrintCertInfo(CERT_OBJ cert) {
  CERT_FIELDS fields{};
  if (int rc = C_GetCertFields(cert, &fields); rc != kOk) return rc;
  if (int rc = PrintNameDer(nullptr, pki::BytesOf(fields.subjectName)); rc != kOk) return rc;
  if (int rc = PrintNameDer(nullptr, pki::BytesOf(fields.issuerName)); rc != kOk) return rc;
  RSA_PrintBuf("Serial Number", fields.serialNumber.data, fields.serialNumber.len);
  return kOk;
}

}  // namespace

int PrintNameDer(const char* prompt, Bytes der) {
  pki::NameObject name;
  NAME_OBJ made = nullptr;
  int rc = C_CreateNameObject(&made);
  // Taken over before the status is checked, so the name is released on every way out.
  name.reset(made);
  if (rc == kOk) rc = C_SetNameBER(name.get(), der.data(), static_cast<unsigned int>(der.size()));
  return rc == kOk ? PrintDistinguishedName(prompt, name.get()) : rc;
}

}  // namespace guard

using namespace guard;

extern "C" int RSA_PrintCertInfo(CERT_OBJ certObj) {
  return Reported("RSA_PrintCertInfo", protect::WithoutExceptions([&] { return PrintCertInfo(certObj); }));
}

extern "C" int RSA_PrintCertList(LIST_OBJ certs) {
  unsigned int count = 0;
  if (int rc = C_GetListObjectCount(certs, &count); rc != kOk) return Reported("RSA_PrintCertList", rc);
  if (count == 0) RSA_PrintMessage("No entries.\n");
  for (unsigned int i = 0; i < count; ++i) {
    RSA_PrintMessage("***Cert #%d:\n", static_cast<int>(i + 1));
    if (int rc = RSA_PrintCertInfo(pki::EntryOf(certs, i)); rc != kOk) return Reported("RSA_PrintCertList", rc);
  }
  return kOk;
}

extern "C" void RSA_PrintBuf(const char* label, const unsigned char* buf, unsigned int bufLen) {
  if (label != nullptr) std::printf("%s (%u bytes):\n", label, bufLen);
  // A null buffer prints the heading alone. With 20 bytes the loop runs for offsets 0 and 16, and
  // the second line holds 4 bytes.
  for (unsigned int line = 0; buf != nullptr && line < bufLen; line += kBytesPerLine) {
    // One char more than a line holds, so the text is always zero-terminated for %s.
    char shown[kBytesPerLine + 1] = {};
    unsigned int i = 0;
    for (; i < kBytesPerLine && line + i < bufLen; ++i) {
      const unsigned char b = buf[line + i];
      std::printf(" %02x", b);
      shown[i] = std::isprint(b) ? static_cast<char>(b) : '.';
    }
    // Each missing byte takes three blanks, the width of " %02x", which keeps the text column
    // aligned on a short last line.
    for (unsigned int pad = i; pad < kBytesPerLine; ++pad) std::printf("   ");
    std::printf("      [%s]\n", shown);
  }
  std::fflush(stdout);
}

extern "C" void RSA_PrintMessage(const char* message, ...) {
  va_list args;
  va_start(args, message);
  std::vprintf(message, args);
  va_end(args);
  std::fflush(stdout);
}

extern "C" void RSA_PrintError(const char* task, int status) {
  if (status == kNothingToSay) return;
  // With a status of 0 the task text is printed as a plain line.
  if (status == kOk) {
    std::fprintf(stderr, "%s\n", task);
    return;
  }
  std::fprintf(stderr, "***ERROR 0x%04x: during %s\n", static_cast<unsigned int>(status), task);
  PrintErrorInfo(status);
}

extern "C" void PrintErrorInfo(int status) {
  const char* hint = nullptr;
  switch (status) {
    case 1810: hint = "Length of given attribute value incorrect.\n"; break;
    case 1829:
    case 1838: hint = "Signature does not verify.\n"; break;
    case 1864: hint = "The toolkit's message file and its log options must be available.\n"; break;
    case 2562: hint = "The file may not exist, or its name is not valid.\n"; break;
    default: return;
  }
  std::fputs(hint, stderr);
}
