// The .tflite model writer of the interpreter's tests, built here for the adapter's factory test.
#include "cnn/tflite/interpreter/model_writer.cpp"
