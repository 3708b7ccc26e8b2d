// Texts from files, peers and the configuration as the console's lists
// show them: control bytes become '.', so that no byte of theirs is taken
// for a list's column skip or reaches the terminal as a control code.
#pragma once
#include <string>

std::string con_text_clean(const std::string& text);
