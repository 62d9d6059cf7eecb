// What every fuzz target shares: a scratch directory of its own, the program
// set back to its start state before each input, a fatal stop of
// the program turned into a return to the target, the files a run left open
// closed afterwards, and a way to stop the fuzzer on a broken promise.
//
// The program's sources are compiled for the targets with TRIMWELL_FUZZ, which
// makes Fatal (src/base.cpp) print its line, run the finishers as in every
// build, and then longjmp to g_fatalReturn instead of ending the process.
// Everything else of the program is unchanged.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Armed by Run; defined in src/base.cpp in the fuzz build only.
extern jmp_buf g_fatalReturn;

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// The target's scratch directory, made on first use under $TMPDIR (or /tmp)
// and removed when the process exits normally. Absolute, no trailing slash.
const std::string& Scratch();
// name inside the scratch directory.
std::string InScratch(const std::string& name);

// Sets the program back to the state it starts in: the switches of base.h, and
// the index, the header and the cut list through their reset calls. The
// copier and the driver need none: StartOutput, StartInput and ScanOptions
// set up all of their state before a job reads it.
void ResetProgram();

// The program's own exit status for one run: body's result when it returns, 1
// when it ends in a fatal stop. The program is reset first; every
// file the program opens during the run and leaves open is closed afterwards.
// body must not hold objects with destructors (std::string, vectors) on its
// stack while it calls into the program, since a fatal stop skips them.
int Run(int (*body)(void* context), void* context);

// One whole run of the program with words after the program name, through
// Run: its exit status.
int RunProgram(const std::vector<std::string>& words);

// Standard output goes to /dev/null unless TRIMWELL_FUZZ_STDOUT is set (for
// looking at one input); standard input reads /dev/null.
void QuietStandardStreams();

// Standard input reads path from here on (a file, or a directory whose read
// fails).
void StdinFrom(const std::string& path);

// Files.
void WriteFile(const std::string& path, const uint8_t* data, size_t size);
void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);  // empty when missing
bool FileExists(const std::string& path);
// Removes every entry of the scratch directory whose name is not in keep.
void RemoveScratchExcept(const std::vector<std::string>& keep);

// Stops the fuzzer with a report when a promise of the program is broken.
void Require(bool ok, const char* what);

}  // namespace fuzz
