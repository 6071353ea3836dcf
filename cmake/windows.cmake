# Windows form of the library: the .def file (undecorated names, fixed
# ordinals), the version resource and a statically linked MinGW runtime.
# (Filled in by the Windows build work.)
