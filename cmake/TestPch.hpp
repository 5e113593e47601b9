// Headers that every test file parses: precompiled once for all test programs.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LibraryPch.hpp"
