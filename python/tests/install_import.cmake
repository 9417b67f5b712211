# Installs the build into a fresh prefix and imports the package from there,
# from a directory outside the source and build trees.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed (${rc})")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH PYTHONPATH=${WORK_DIR}/prefix/${PACKAGE_DIR}
          ${PYTHON} -c "import kalibro, numpy; print(kalibro.__file__); print(kalibro.arq(numpy.ones((2, 2), numpy.float32))[1])"
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^${WORK_DIR}/prefix/")
  message(FATAL_ERROR "import from the installed tree failed (${rc}):\n${out}\n${err}")
endif()
