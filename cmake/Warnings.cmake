# Applied to every target of ours through tb_warnings; third-party headers are SYSTEM includes.
add_library(tb_warnings INTERFACE)
target_compile_options(tb_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
    -Wnon-virtual-dtor -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough
    -Wsuggest-override -Werror
    $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond -Wduplicated-branches -Wlogical-op -Wuseless-cast>
    # Every TB_GUARDED_BY value is checked where it is touched (see common/thread_annotations.hpp).
    $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>)
