#pragma once
// Composition of decomposed Japanese kana in UTF-8 names: a base kana followed
// by U+3099 or U+309A becomes the precomposed kana.

// Copies the NUL-terminated input into output with the pairs composed. The
// output is never longer than the input and may be the input itself. The
// result carries no meaning (0).
int toNFC(char *output, const char *input);

// Look a base kana up by the last two bytes of its UTF-8 form (E3 b2 b3).
// 1 with the composed character's last two bytes, else 0.
int findCombinedKana(unsigned char b2, unsigned char b3, unsigned char *out2, unsigned char *out3);
int findCombinedKanaSemi(unsigned char b2, unsigned char b3, unsigned char *out2, unsigned char *out3);
