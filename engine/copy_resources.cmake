# Copies the project's resources into the bundle's Resources folder, when the
# project has any: cmake -DSOURCE=<resources> -DTARGET=<bundle>/Contents/Resources -P
if(EXISTS "${SOURCE}")
  file(COPY "${SOURCE}/" DESTINATION "${TARGET}")
endif()
