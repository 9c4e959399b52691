# vesk_link_encoder_library(<target>)
# Links a program to the encoder library at load time: libveskcom32.so is a
# NEEDED entry, found through the run path $ORIGIN alone, so a copy of bin/
# loads the library that lies beside it and never one from the build tree.
# BUILD_WITH_INSTALL_RPATH keeps CMake from adding the build folder's absolute
# path to the run path of the program in bin/.
function(vesk_link_encoder_library target)
  target_link_libraries(${target} PRIVATE veskcom32)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN"
    BUILD_WITH_INSTALL_RPATH ON)
endfunction()
