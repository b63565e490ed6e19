// Sending files and the download folder: what a drop or a chosen file turns into.
#pragma once
