# Fetches the pinned browser libraries into WORK_DIR/node_modules with
# `npm ci` (the lock file fixes each package's version and checksum).
# Run by bindata/CMakeLists.txt at build time:
#   cmake -DSOURCE_DIR=bindata/vendor -DWORK_DIR=<build>/bindata/vendor -P fetch.cmake
file(MAKE_DIRECTORY ${WORK_DIR})
configure_file(${SOURCE_DIR}/package.json ${WORK_DIR}/package.json COPYONLY)
configure_file(${SOURCE_DIR}/package-lock.json ${WORK_DIR}/package-lock.json COPYONLY)

set(hint "Either give the build access to the npm registry, or fill a node_modules \
folder with the packages of bindata/vendor/package-lock.json elsewhere (npm ci there) \
and configure with -DVELMORIA_VENDOR_MODULES=/path/to/node_modules.")
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "Fetching the browser libraries for --vendor-assets failed: \
npm is not installed (scripts/install-deps.sh installs it). ${hint}")
endif()
execute_process(
  COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Fetching the browser libraries for --vendor-assets failed: \
`npm ci` in ${WORK_DIR} ended with ${rc}. ${hint}")
endif()
