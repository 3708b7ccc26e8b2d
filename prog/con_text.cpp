/*
 * Replaces control characters one for one, keeping the length and bytes from 0x80 up.
 */
#include "prog/con_text.h"

std::string con_text_clean(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '.';
  }
  return out;
}
