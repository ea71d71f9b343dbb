// JSON: the value type, the one reader, the one writer and the text of
// numbers. Include a part alone where only it is needed.
#pragma once

#include "common/json_number.hpp"
#include "common/json_reader.hpp"
#include "common/json_value.hpp"
#include "common/json_writer.hpp"
