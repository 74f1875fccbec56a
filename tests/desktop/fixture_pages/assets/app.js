import { mark } from "./mark.mjs";
mark();
