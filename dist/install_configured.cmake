# Run by `cmake --install`: the files that name where this installation's
# programs lie, which --prefix may still change at install time, are
# written for that prefix and installed (DESTDIR is honoured as for the
# others). Set before it runs: VANDREL_SOURCE_DIR, VANDREL_BINARY_DIR,
# and VANDREL_BINDIR (as CMAKE_INSTALL_BINDIR).
if(IS_ABSOLUTE "${VANDREL_BINDIR}")
  set(VANDREL_BINDIR_FULL "${VANDREL_BINDIR}")
else()
  set(VANDREL_BINDIR_FULL "${CMAKE_INSTALL_PREFIX}/${VANDREL_BINDIR}")
endif()
# One folder per destination: installs into different places may run at once.
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(configured "${VANDREL_BINARY_DIR}/dist/configured-${destination}")
file(MAKE_DIRECTORY "${configured}")

configure_file("${VANDREL_SOURCE_DIR}/dist/vandrel.service.in" "${configured}/vandrel.service"
               @ONLY)
configure_file("${VANDREL_SOURCE_DIR}/dist/vandrel-review.service.in"
               "${configured}/vandrel-review.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
     FILES "${configured}/vandrel.service" "${configured}/vandrel-review.service")

file(REMOVE_RECURSE "${configured}")
