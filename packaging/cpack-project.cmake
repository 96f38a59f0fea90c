# Read by cpack before it makes any package (CPACK_PROJECT_CONFIG_FILE): a
# build that cannot know the packages' release makes none.
if(CPACK_KVMD_PACKAGE_REFUSAL)
  message(FATAL_ERROR "no packages: ${CPACK_KVMD_PACKAGE_REFUSAL}")
endif()
