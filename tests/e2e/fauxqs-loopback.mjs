// The SQS emulator on 127.0.0.1 only: node fauxqs-loopback.mjs PORT
// Its own command line binds every address; this one binds loopback and names queues
// http://127.0.0.1:PORT/000000000000/NAME.
import { buildApp } from "fauxqs";
import { SqsStore } from "./node_modules/fauxqs/dist/sqs/sqsStore.js";

const port = Number(process.argv[2]);
const sqsStore = new SqsStore();
sqsStore.host = "";
const app = buildApp({ logger: false, stores: { sqsStore } });
await app.listen({ port, host: "127.0.0.1" });
const stop = () => app.close().then(() => process.exit(0));
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
