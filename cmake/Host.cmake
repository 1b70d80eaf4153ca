# Native build of the portable pieces: tools that read the component's files
# and their unit tests. Nothing here includes a Windows header.
find_package(GTest)
