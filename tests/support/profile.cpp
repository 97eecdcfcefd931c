/*
 * Builds profile paths from the TAVREL_PROFILE_DIR macro; a build without it stops with an error.
 */
#include "profile.h"

#ifndef TAVREL_PROFILE_DIR
#error "TAVREL_PROFILE_DIR must name the sim/ folder"
#endif

namespace tavrel_test {

std::string profile_dir() { return TAVREL_PROFILE_DIR; }

std::string profile_file(const std::string& community) {
  return profile_dir() + "/" + community + ".snmprec";
}

}  // namespace tavrel_test
