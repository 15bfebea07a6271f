// The lines after the name and version in every program's --version answer.
#ifndef TARVANE_LIB_LICENCE_H
#define TARVANE_LIB_LICENCE_H

#define TARVANE_LICENCE_LINES                                                 \
  "Copyright (C) 2026 the tarvane developers.\n"                            \
  "License Expat (MIT): see /usr/share/doc/tarvane/copyright.\n"           \
  "This is free software: you are free to change and redistribute it.\n"   \
  "There is NO WARRANTY, to the extent permitted by law.\n"

#endif
