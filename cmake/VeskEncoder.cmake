# vesk_link_encoder_library(<target>)
# Links a program to the encoder library at load time: libveskcom32.so is a
# NEEDED entry, found through the run path $ORIGIN alone, so a copy of bin/
# loads the library that lies beside it and never one from the build tree.
# BUILD_WITH_INSTALL_RPATH keeps CMake from adding the build folder's absolute
# path to the run path of the program in bin/. Each program that links it this
# way has a linkage test beside it (common/testing/LinkageUnit.h).
#
# The library is linked with --no-as-needed: the static project libraries that
# call it come later on the link line, and Debian's default --as-needed would
# otherwise drop it before their references are seen.
set(CMAKE_LINK_LIBRARY_USING_VESK_NO_AS_NEEDED
    "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_VESK_NO_AS_NEEDED_SUPPORTED TRUE)

function(vesk_link_encoder_library target)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:VESK_NO_AS_NEEDED,veskcom32>")
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN"
    BUILD_WITH_INSTALL_RPATH ON)
endfunction()
