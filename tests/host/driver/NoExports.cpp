// A shared library that is no driver: it exports none of a driver's entries.

extern "C" int testdriver_nothing()
{
    return 0;
}
