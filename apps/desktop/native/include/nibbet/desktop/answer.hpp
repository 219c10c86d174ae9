#pragma once
// Answer<T>: what the desktop side hands the page, a value or the text the
// page shows. Commands, their argument readers and the thread starters all
// answer in this one form.

#include <string>

#include "nibbet/base/result.hpp"

namespace nibbet::desktop {

template <class T>
using Answer = BasicResult<T, std::string>;

}  // namespace nibbet::desktop
