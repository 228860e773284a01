// What the program says about itself: how to start it, and which version it is.
#pragma once

#include <string>

// One line: how to start the program.
std::string UsageLine();
// The short help `tervik --help` prints.
std::string HelpText();
// "tervik <version> (<commit>)".
std::string VersionText();

// What a lone argument asks for, when it is not a path to mirror.
enum class SelfQuery { kNone, kHelp, kVersion };
SelfQuery SelfQueryOf(const std::string& onlyArgument);
