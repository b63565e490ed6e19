// Self-update: the check at start-up, the download and the hand-over to the new client.
#pragma once
