#pragma once
// The ONNX library and OpenCV's dnn module build some of their statics at first use (the operator
// schemas, the type tables, the checker's and the importer's tables) and register their
// destruction for the exit then. Built at once when the runtime's first environment is made (the
// engine makes one as it loads), their destruction is registered before anything the engine's
// makings register later, so the exit's first step, which waits for the makings under way, runs
// before any of them is destroyed.
namespace ort_runtime {

// Reads, checks, infers the shapes of and imports a model of one operator, once in the process;
// never throws.
void buildLazyStatics() noexcept;

}  // namespace ort_runtime
