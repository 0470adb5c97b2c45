// Loaded by the module-name tests from copies at paths of chosen lengths.
extern "C" int sr_platform_probe()
{
    return 42;
}
