// What the parts of the seed writer share: where the seeds go, how what a
// writer wrote becomes a seed, and the part that writes each target's seeds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace guard::seeds {

using Seed = std::vector<uint8_t>;

// The corpus directory the seeds go to, one directory per target below it.
void SetCorpusRoot(const std::filesystem::path& root);
void Save(const std::string& target, const std::string& name, const Seed& bytes);

// Runs a writer on a buffer of `size` bytes; the seed is what it wrote.
Seed Written(size_t size, const std::function<bool(ByteWriter&)>& write);
// The bytes a call with the system's in/out length convention wrote into a
// buffer of `size` bytes; the writer stops when the call fails.
Seed Made(size_t size, const std::function<int(unsigned char*, long*)>& make);
Seed operator+(Seed a, const Seed& b);
// The selector byte by which a target picks its reader, then the input.
Seed Tagged(uint8_t selector, const Seed& body);
Seed FileContent(const std::filesystem::path& path);

void WriteRecordSeeds();
void WriteRequestSeeds();
void WriteFramingSeeds();
void WriteJournalSeeds();
void WriteDatabaseFileSeeds();
void WriteConvertSeeds();
void WriteMqSeeds();
void WriteClientCallSeeds();
void WriteCryptoSeeds();
void WriteAnalysisSeeds();
void WriteExportStringSeeds();
void WriteExportMessageSeeds();
void WriteConfigurationSeeds();
void WriteCertificateSeeds();
void WritePkcsSeeds();
void WriteExitSeeds();
void WriteOcspAnswerSeeds();

}  // namespace guard::seeds
