// Runs a test under a locale that writes numbers with a decimal comma, as GTK's
// start-up does for a player whose desktop is set to German or French.
//
// A clean Debian system has no such locale generated, so one is built here with
// localedef (from the `locales` package) into a temporary folder: only its
// LC_NUMERIC category matters, a comma for the decimal point and a dot between
// thousands.
#pragma once

#include "support/temp_dir.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace ostravel::testing {

class DecimalCommaLocale {
public:
  DecimalCommaLocale() {
    write_file(m_dir / "comma.src", "LC_NUMERIC\n"
                                    "decimal_point \"<U002C>\"\n"
                                    "thousands_sep \"<U002E>\"\n"
                                    "grouping 3;3\n"
                                    "END LC_NUMERIC\n");
    // -c: the other categories are left out on purpose, which localedef warns about.
    const std::string command = "localedef -c -f UTF-8 -i '" + (m_dir / "comma.src").string() +
                                "' '" + (m_dir / "decimal_comma").string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    const char* old_path = std::getenv("LOCPATH");
    if (old_path != nullptr)
      m_old_locpath = old_path;
    m_had_locpath = old_path != nullptr;
    setenv("LOCPATH", m_dir.path().c_str(), 1);
    m_old_locale = std::setlocale(LC_ALL, nullptr);
    m_active = std::setlocale(LC_ALL, "decimal_comma") != nullptr;
  }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;
  ~DecimalCommaLocale() {
    std::setlocale(LC_ALL, m_old_locale.c_str());
    if (m_had_locpath)
      setenv("LOCPATH", m_old_locpath.c_str(), 1);
    else
      unsetenv("LOCPATH");
  }

  // Fails the test unless the locale is in force and printf really writes "0,5".
  void expect_active() const {
    ASSERT_TRUE(m_active) << "the decimal-comma locale could not be built; localedef and the "
                             "Debian package `locales` are needed";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 0.5);
    ASSERT_STREQ(text, "0,5");
  }

private:
  TempDir m_dir;
  std::string m_old_locale;
  std::string m_old_locpath;
  bool m_had_locpath = false;
  bool m_active = false;
};

} // namespace ostravel::testing
