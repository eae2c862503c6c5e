# Refuses an include that climbs out of its folder ("../"): the compiler finds such a file next to
# the including one, past the include roots that keep each layer to itself and the layers below.
# cmake -DLIST=<file with one source path a line> -P check_layer_includes.cmake
file(STRINGS "${LIST}" files)
set(found "")
foreach(source ${files})
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
    foreach(line ${lines})
        string(STRIP "${line}" line)
        string(APPEND found "\n  ${source}: ${line}")
    endforeach()
endforeach()
if(found)
    message(FATAL_ERROR "Includes that leave their folder; name the file from its layer's root instead:${found}")
endif()
