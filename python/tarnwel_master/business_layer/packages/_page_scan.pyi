# The native page scanner (python/native/); optional, so importers fall back without it.
