#pragma once
// The classic ("C") locale, for reading numbers with a decimal point whatever the process locale
// says (an operator's LC_NUMERIC with a comma must not turn "2.5" into 2). One locale object for
// the whole process, made on first use and never freed.

#include <locale.h>

namespace SwCLocale {

locale_t get();

// strtod in the classic locale.
double strtod(const char* text, char** end);

}  // namespace SwCLocale
