# Copies the project's resources into the bundle's Resources folder, when the
# project has any, and the font file FONT when it exists:
# cmake -DSOURCE=<resources> -DTARGET=<bundle>/Contents/Resources [-DFONT=<ttf>] -P
if(EXISTS "${SOURCE}")
  file(COPY "${SOURCE}/" DESTINATION "${TARGET}")
endif()
if(FONT AND EXISTS "${FONT}")
  file(COPY "${FONT}" DESTINATION "${TARGET}")
endif()
