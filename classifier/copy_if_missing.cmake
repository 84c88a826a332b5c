# cmake -DSRC=file -DDST=file -P copy_if_missing.cmake
# Copies SRC to DST only when DST does not exist, so that a configuration
# the user has changed in the home folder survives a rebuild.
if(NOT EXISTS "${DST}")
  file(COPY_FILE "${SRC}" "${DST}")
endif()
