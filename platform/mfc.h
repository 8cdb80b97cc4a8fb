// CMap and CStringW with the MFC member names the program uses; written by its owner.
#pragma once
