// Writes the seed corpora of the fuzz targets with the system's own builders:
//   fuzz_seed_writer <fuzz/corpus>
// Each seed is a valid input of its target, or one step off a valid input;
// the fuzzer mutates from there. Files of the same names are replaced, so a
// run regenerates every seed; the regression inputs of fuzz/regressions/ are
// not the writer's.
#include <cstdio>

#include "fuzz/seeds/seed_files.h"

int main(int argc, char** argv) {
  using namespace guard::seeds;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  SetCorpusRoot(argv[1]);
  WriteRecordSeeds();
  WriteRequestSeeds();
  WriteFramingSeeds();
  WriteJournalSeeds();
  WriteDatabaseFileSeeds();
  WriteConvertSeeds();
  WriteMqSeeds();
  WriteClientCallSeeds();
  WriteClientCallSeeds();
  WriteCryptoSeeds();
  WriteAnalysisSeeds();
  WriteExportStringSeeds();
  WriteExportMessageSeeds();
  WriteConfigurationSeeds();
  WriteCertificateSeeds();
  WritePkcsSeeds();
  WriteExitSeeds();
  WriteOcspAnswerSeeds();
  return 0;
}
