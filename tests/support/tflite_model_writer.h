#pragma once
// The tests' name of the model set's .tflite writer.
#include "network_writer/tflite_model_writer.h"

namespace qel::tflite::testing {
using writer::ModelWriter;
}  // namespace qel::tflite::testing
