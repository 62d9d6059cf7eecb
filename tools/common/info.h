// The answer of a companion tool to -h, --help and --version. Never touches a
// recording.
#pragma once

// -h, --help or --version (any case) anywhere on the line: prints the help
// (usage, then help) or "NAME VERSION" on standard output and answers true;
// false when none of them is given.
bool PrintedToolInfo(int argc, char** argv, const char* name, const char* usage, const char* help);
